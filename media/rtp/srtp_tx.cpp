// The transmit half of the SRTP glue: render thread only.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "media/rtp/rtp_header.h"
#include "media/rtp/srtp_keys.h"
#include "media/rtp/srtp_library.h"
#include "media/rtp/srtp_policy.h"
#include "media/rtp/srtp_session.h"
#include "media/rtp/srtp_tx_side.h"

namespace zelto::media {

namespace {

constexpr int kInitFailed = -1;
constexpr int kInitDone = 1;
constexpr int kNothingToSend = 0;
constexpr int kMaxPacketBytes = static_cast<int>(kRtpHeaderBytes + kRtpMaxPayloadBytes);

// SHA-256 over the key and the SSRC; false when the digest could not be made.
bool fingerprint(const uint8_t key[kSrtpKeyOctets], uint32_t ssrc, SrtpTxFingerprint* out) {
  unsigned char input[kSrtpKeyOctets + sizeof ssrc];
  std::memcpy(input, key, kSrtpKeyOctets);
  std::memcpy(input + kSrtpKeyOctets, &ssrc, sizeof ssrc);
  out->fill(0);
  const bool ok = EVP_Digest(input, sizeof input, out->data(), nullptr, EVP_sha256(), nullptr) == 1;
  OPENSSL_cleanse(input, sizeof input);
  return ok;
}

}  // namespace

// A session for the current key and SSRC, unless the session made last already was for them.
// At a new stream the old session goes in any case: its SSRC is no longer the stream's, and its
// key must not outlive the stream when no new session can be made.
void SrtpTxSide::renew_session(bool new_stream, const SrtpKeys& keys, uint32_t ssrc) {
  if (new_stream) end_srtp_session(&session_, &status_, "rtp_to_srtp");
  PcAppSrtpKey key = keys.pc_app_srtp_key_copy();
  SrtpTxFingerprint print;
  // An all-zero key is what a failed draw leaves: no protection at all, so no session. And a
  // key whose fingerprint cannot be taken cannot be told apart from the last one.
  const bool usable = !srtp_key_all_zero(key.data()) && fingerprint(key.data(), ssrc, &print);
  if (!usable || (made_any_ && print == made_)) {
    OPENSSL_cleanse(key.data(), key.size());
    return;
  }
  end_srtp_session(&session_, &status_, "rtp_to_srtp");
  policy_.ssrc.value = ssrc;
  policy_.key = key.data();
  const srtp_err_status_t status = srtp_session_create(&session_, &policy_);
  policy_.key = nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  status_ = status;
  if (status != srtp_err_status_ok) {
    session_ = nullptr;
    log_err("rtp_to_srtp", __LINE__, "render: srtp create failed with error code %d\n", status);
    return;
  }
  made_any_ = true;
  made_ = print;
  log_msg(ZELTO_DBG_WRN, "render: srtp create is success %d\n", status);
}

int SrtpTxSide::init(uint32_t ssrc) {
  srtp_library_init();
  if (const int status = srtp_library_status(); status != srtp_err_status_ok) {
    log_err("zelto_srtp_tx_init", __LINE__, "render: srtp initialization failed with error code %d\n", status);
    return kInitFailed;
  }
  fill_srtp_tx_policy(&policy_, ssrc, nullptr);
  // A session an earlier render thread failed to free is forgotten, not freed: that thread may
  // not have ended.
  session_ = nullptr;
  status_ = srtp_err_status_ok;
  return kInitDone;
}

int SrtpTxSide::protect(uint8_t* packet, int len, const SrtpKeys& keys, uint32_t ssrc, bool new_stream) {
  if (new_stream || session_ == nullptr) {
    renew_session(new_stream, keys, ssrc);
  }
  if (session_ == nullptr) {
    log_err("rtp_to_srtp", __LINE__, "Failed to encrypt SRTP packet. No TX session is found\n");
    return kNothingToSend;
  }
  int n = len;
  const srtp_err_status_t status =
      (len < 0 || len > kMaxPacketBytes) ? srtp_err_status_bad_param : srtp_session_protect(session_, packet, &n);
  status_ = status;
  if (status != srtp_err_status_ok) {
    // The packet is dropped and the session kept: made again it would reuse its key stream.
    log_err("rtp_to_srtp", __LINE__, "srtp protection failed with code %d\n", status);
    return kNothingToSend;
  }
  return n;
}

void SrtpTxSide::shutdown() { end_srtp_session(&session_, &status_, "zelto_srtp_tx_shutdown"); }

int zelto_srtp_tx_init(MediaStreams& m) { return m.srtp_tx.init(m.rtp_tx_state.ssrc); }

int rtp_to_srtp(MediaStreams& m, uint8_t* packet, int len) {
  const bool new_stream = take_rtp_stream_start(m);
  return m.srtp_tx.protect(packet, len, m.srtp_keys, m.rtp_tx_state.ssrc, new_stream);
}

void zelto_srtp_tx_shutdown(MediaStreams& m) { m.srtp_tx.shutdown(); }

bool srtp_tx_session_present(const MediaStreams& m) { return m.srtp_tx.session_present(); }
int srtp_tx_last_status(const MediaStreams& m) { return m.srtp_tx.last_status(); }

}  // namespace zelto::media
