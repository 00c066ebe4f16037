// The receive half of the SRTP glue: receive thread only.
#include <openssl/crypto.h>

#include <cstring>

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "media/playback/media_log_rates.h"
#include "media/rtp/srtp_keys.h"
#include "media/rtp/srtp_library.h"
#include "media/rtp/srtp_policy.h"
#include "media/rtp/srtp_rx_side.h"
#include "media/rtp/srtp_session.h"

namespace zelto::media {

namespace {

constexpr int kInitDone = 1;
constexpr int kDrop = -1;

}  // namespace

// Each receive thread's lines start from a clean count.
void SrtpRxSide::start_lines() {
  packet_line_.emplace(kMediaPacketsPerSecond, kOutsideInputEvery, kMediaPacketLinesPerSecond);
  no_session_line_.emplace();
  unprotect_line_.emplace();
}

// Takes the phone's key when it changed, or for this thread's first session once the phone has
// given one; the flag is cleared whatever the creation brings, and a failed creation is not tried
// again until the key changes.
void SrtpRxSide::renew_session_when_due(SrtpKeys& keys) {
  uint8_t key[kSrtpKeyOctets];
  if (!keys.take_phone_srtp_key(first_session_due_, key)) return;
  first_session_due_ = false;
  end_srtp_session(&session_, &status_, "srtp_to_rtp");
  policy_.key = key;
  const srtp_err_status_t status = srtp_session_create(&session_, &policy_);
  policy_.key = nullptr;
  OPENSSL_cleanse(key, sizeof key);
  status_ = status;
  if (status != srtp_err_status_ok) {
    session_ = nullptr;
    log_err("srtp_to_rtp", __LINE__, "capture: srtp create failed with error code %d\n", status);
  } else {
    log_msg(ZELTO_DBG_WRN, "capture: srtp create is success %d\n", status);
  }
}

int SrtpRxSide::init() {
  srtp_library_init();
  fill_srtp_rx_policy(&policy_, nullptr);
  // A session an earlier receive thread failed to free is forgotten, not freed: that thread may
  // not have ended.
  session_ = nullptr;
  status_ = srtp_err_status_ok;
  first_session_due_ = true;
  start_lines();
  return kInitDone;
}

int SrtpRxSide::unprotect(uint8_t* datagram, int len, SrtpKeys& keys) {
  if (!packet_line_) start_lines();
  renew_session_when_due(keys);
  if (packet_line_->admit(ZELTO_DBG_PACKET)) {
    log_msg(ZELTO_DBG_PACKET, "bytes_received = %d%s\n", len, packet_line_->note());
  }
  if (session_ == nullptr) {
    if (no_session_line_->admit(ZELTO_DBG_ERR)) {
      log_err("srtp_to_rtp", __LINE__, "Failed to decrypt. No RX SRTP session found%s\n", no_session_line_->note());
    }
    return kDrop;
  }
  int n = len;
  const srtp_err_status_t status = len < 0 ? srtp_err_status_bad_param : srtp_session_unprotect(session_, datagram, &n);
  status_ = status;
  if (status != srtp_err_status_ok) {
    // The session stays: only a new key from the phone makes it anew.
    if (unprotect_line_->admit(ZELTO_DBG_ERR)) {
      log_err("srtp_to_rtp", __LINE__, "srtp unprotection failed with code %d%s\n", status, unprotect_line_->note());
    }
    return kDrop;
  }
  return n;
}

void SrtpRxSide::shutdown() { end_srtp_session(&session_, &status_, "zelto_srtp_rx_shutdown"); }

int zelto_srtp_rx_init(MediaStreams& m) { return m.srtp_rx.init(); }

int srtp_to_rtp(MediaStreams& m, uint8_t* datagram, int len) { return m.srtp_rx.unprotect(datagram, len, m.srtp_keys); }

void zelto_srtp_rx_shutdown(MediaStreams& m) { m.srtp_rx.shutdown(); }

bool srtp_rx_session_present(const MediaStreams& m) { return m.srtp_rx.session_present(); }
int srtp_rx_last_status(const MediaStreams& m) { return m.srtp_rx.last_status(); }

}  // namespace zelto::media
