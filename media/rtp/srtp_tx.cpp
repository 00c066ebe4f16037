// The transmit half of the SRTP glue: render thread only.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/rtp/rtp_header.h"
#include "media/media_streams.h"
#include "media/rtp/srtp_keys.h"
#include "media/rtp/srtp_library.h"
#include "media/rtp/srtp_policy.h"
#include "media/rtp/srtp_session.h"

namespace zelto::media {

namespace {

using Fingerprint = std::array<unsigned char, EVP_MAX_MD_SIZE>;

struct TxSide {
  srtp_t session = nullptr;
  int status = srtp_err_status_ok;
  srtp_policy_t policy{};
  // A digest of the key and SSRC of the last session made: a session made again for the same
  // pair would start its packet index anew and repeat key stream already sent.
  bool made_any = false;
  Fingerprint made{};
};
TxSide tx;

constexpr int kInitFailed = -1;
constexpr int kInitDone = 1;
constexpr int kNothingToSend = 0;
constexpr int kMaxPacketBytes = static_cast<int>(kRtpHeaderBytes + kRtpMaxPayloadBytes);

void end_session(const char* function) {
  if (tx.session == nullptr) return;
  const srtp_err_status_t status = srtp_session_dealloc(tx.session);
  tx.session = nullptr;
  tx.status = status;
  if (status != srtp_err_status_ok) log_err(function, __LINE__, "render: srtp shutdown failed with error code %d\n", status);
}

// SHA-256 over the key and the SSRC; false when the digest could not be made.
bool fingerprint(const uint8_t key[kSrtpKeyOctets], uint32_t ssrc, Fingerprint* out) {
  unsigned char input[kSrtpKeyOctets + sizeof ssrc];
  std::memcpy(input, key, kSrtpKeyOctets);
  std::memcpy(input + kSrtpKeyOctets, &ssrc, sizeof ssrc);
  out->fill(0);
  const bool ok = EVP_Digest(input, sizeof input, out->data(), nullptr, EVP_sha256(), nullptr) == 1;
  OPENSSL_cleanse(input, sizeof input);
  return ok;
}

// A session for the current key and SSRC, unless the session made last already was for them.
// At a new stream the old session goes in any case: its SSRC is no longer the stream's, and its
// key must not outlive the stream when no new session can be made.
void renew_session(bool new_stream) {
  if (new_stream) end_session("rtp_to_srtp");
  MediaStreams& m = media_streams();
  PcAppSrtpKey key = m.srtp_keys.pc_app_srtp_key_copy();
  const uint32_t ssrc = m.rtp_tx_state.ssrc;
  Fingerprint print;
  // An all-zero key is what a failed draw leaves: no protection at all, so no session. And a
  // key whose fingerprint cannot be taken cannot be told apart from the last one.
  const bool usable = !srtp_key_all_zero(key.data()) && fingerprint(key.data(), ssrc, &print);
  if (!usable || (tx.made_any && print == tx.made)) {
    OPENSSL_cleanse(key.data(), key.size());
    return;
  }
  end_session("rtp_to_srtp");
  tx.policy.ssrc.value = ssrc;
  tx.policy.key = key.data();
  const srtp_err_status_t status = srtp_session_create(&tx.session, &tx.policy);
  tx.policy.key = nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  tx.status = status;
  if (status != srtp_err_status_ok) {
    tx.session = nullptr;
    log_err("rtp_to_srtp", __LINE__, "render: srtp create failed with error code %d\n", status);
    return;
  }
  tx.made_any = true;
  tx.made = print;
  log_msg(ZELTO_DBG_WRN, "render: srtp create is success %d\n", status);
}

}  // namespace

int zelto_srtp_tx_init() {
  srtp_library_init();
  if (const int status = srtp_library_status(); status != srtp_err_status_ok) {
    log_err("zelto_srtp_tx_init", __LINE__, "render: srtp initialization failed with error code %d\n", status);
    return kInitFailed;
  }
  fill_srtp_tx_policy(&tx.policy, media_streams().rtp_tx_state.ssrc, nullptr);
  // A session an earlier render thread failed to free is forgotten, not freed: that thread may
  // not have ended.
  tx.session = nullptr;
  tx.status = srtp_err_status_ok;
  return kInitDone;
}

int rtp_to_srtp(uint8_t* packet, int len) {
  if (const bool new_stream = take_rtp_stream_start(); new_stream || tx.session == nullptr) renew_session(new_stream);
  if (tx.session == nullptr) {
    log_err("rtp_to_srtp", __LINE__, "Failed to encrypt SRTP packet. No TX session is found\n");
    return kNothingToSend;
  }
  int n = len;
  const srtp_err_status_t status = (len < 0 || len > kMaxPacketBytes)
                                       ? srtp_err_status_bad_param
                                       : srtp_session_protect(tx.session, packet, &n);
  tx.status = status;
  if (status != srtp_err_status_ok) {
    // The packet is dropped and the session kept: made again it would reuse its key stream.
    log_err("rtp_to_srtp", __LINE__, "srtp protection failed with code %d\n", status);
    return kNothingToSend;
  }
  return n;
}

void zelto_srtp_tx_shutdown() { end_session("zelto_srtp_tx_shutdown"); }

bool srtp_tx_session_present() { return tx.session != nullptr; }
int srtp_tx_last_status() { return tx.status; }

}  // namespace zelto::media
