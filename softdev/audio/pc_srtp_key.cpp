#include "softdev/audio/pc_srtp_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "softdev/media_control.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/request_handlers.h"

namespace zelto::softdev {

namespace {

std::atomic<SrtpRandomSource> installed_source{nullptr};

bool holds_zero_octet(const PcSrtpKey& key) { return std::memchr(key, 0, kSrtpKeyOctets) != nullptr; }

}  // namespace

int openssl_random_source(uint8_t* out, std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) return kSrtpRandomDrawFailed;
  ERR_clear_error();
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return 0;
  // The reason stays in the error queue only until the next call into OpenSSL on this thread.
  ERR_clear_error();
  return kSrtpRandomDrawFailed;
}

void set_srtp_random_source(SrtpRandomSource source) { installed_source.store(source); }

bool make_pc_srtp_key(SrtpRandomSource source, PcSrtpKey& key, PcSrtpKeyText& text) {
  std::memset(text, 0, sizeof text);
  for (;;) {
    const int status = source(key, kSrtpKeyOctets);
    key[kSrtpKeyOctets] = 0;
    if (status != 0) {
      OPENSSL_cleanse(key, sizeof key);
      // A key is made only for a speaker start: the line names the handler that starts it.
      log_err(kAudioClassLogFunction, __LINE__, "srtp key generation failed with error code %d\n", status);
      return false;
    }
    if (!holds_zero_octet(key)) break;
    log_msg(ZELTO_DBG_WRN, "Not a valid srtp key length. Generating key again..\n");
  }
  // 30 octets make ten whole groups: exactly kSrtpKeyTextChars characters, no padding.
  if (base64_encode(reinterpret_cast<const char*>(key), text, sizeof text) != 0) {
    OPENSSL_cleanse(key, sizeof key);
    return false;
  }
  return true;
}

bool make_pc_app_srtp_key(MediaControl& media, PcSrtpKeyText& text) {
  SrtpRandomSource source = installed_source.load();
  if (source == nullptr) source = openssl_random_source;
  PcSrtpKey key;
  const bool made = make_pc_srtp_key(source, key, text);
  media.set_pc_app_srtp_key(key);
  OPENSSL_cleanse(key, sizeof key);
  return made;
}

}  // namespace zelto::softdev
