// The receive half of the SRTP glue: receive thread only.
#include <openssl/crypto.h>

#include <cstring>
#include <optional>

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "media/rtp/srtp_keys.h"
#include "media/rtp/srtp_library.h"
#include "media/rtp/srtp_policy.h"
#include "media/rtp/srtp_session.h"
#include "media/playback/media_log_rates.h"

namespace zelto::media {

namespace {

struct RxSide {
  srtp_t session = nullptr;
  int status = srtp_err_status_ok;
  srtp_policy_t policy{};
  // A receive thread starts without a session and makes its first from the phone's key as it
  // then stands, changed or not: a reconnect in which the phone gives the key it gave before must
  // not leave this side without a session.
  bool first_session_due = false;
  // The lines a datagram from the phone's address (or forged to come from it) causes, one set
  // per receive thread.
  std::optional<ThrottledLine> packet_line;
  std::optional<ThrottledLine> no_session_line;
  std::optional<ThrottledLine> unprotect_line;
};
RxSide rx;

constexpr int kInitDone = 1;
constexpr int kDrop = -1;

void end_session(const char* function) {
  if (rx.session == nullptr) return;
  const srtp_err_status_t status = srtp_session_dealloc(rx.session);
  rx.session = nullptr;
  rx.status = status;
  if (status != srtp_err_status_ok) log_err(function, __LINE__, "render: srtp shutdown failed with error code %d\n", status);
}

// Each receive thread's lines start from a clean count.
void start_lines() {
  rx.packet_line.emplace(kMediaPacketsPerSecond, kOutsideInputEvery, kMediaPacketLinesPerSecond);
  rx.no_session_line.emplace();
  rx.unprotect_line.emplace();
}

// Takes the phone's key when it changed, or for this thread's first session once the phone has
// given one; the flag is cleared whatever the creation brings, and a failed creation is not tried
// again until the key changes.
void renew_session_when_due() {
  uint8_t key[kSrtpKeyOctets];
  if (!media_streams().srtp_keys.take_phone_srtp_key(rx.first_session_due, key)) return;
  rx.first_session_due = false;
  end_session("srtp_to_rtp");
  rx.policy.key = key;
  const srtp_err_status_t status = srtp_session_create(&rx.session, &rx.policy);
  rx.policy.key = nullptr;
  OPENSSL_cleanse(key, sizeof key);
  rx.status = status;
  if (status != srtp_err_status_ok) {
    rx.session = nullptr;
    log_err("srtp_to_rtp", __LINE__, "capture: srtp create failed with error code %d\n", status);
  } else {
    log_msg(ZELTO_DBG_WRN, "capture: srtp create is success %d\n", status);
  }
}

}  // namespace

int zelto_srtp_rx_init() {
  srtp_library_init();
  fill_srtp_rx_policy(&rx.policy, nullptr);
  // A session an earlier receive thread failed to free is forgotten, not freed: that thread may
  // not have ended.
  rx.session = nullptr;
  rx.status = srtp_err_status_ok;
  rx.first_session_due = true;
  start_lines();
  return kInitDone;
}

int srtp_to_rtp(uint8_t* datagram, int len) {
  if (!rx.packet_line) start_lines();
  renew_session_when_due();
  if (rx.packet_line->admit(ZELTO_DBG_PACKET)) {
    log_msg(ZELTO_DBG_PACKET, "bytes_received = %d%s\n", len, rx.packet_line->note());
  }
  if (rx.session == nullptr) {
    if (rx.no_session_line->admit(ZELTO_DBG_ERR)) {
      log_err("srtp_to_rtp", __LINE__, "Failed to decrypt. No RX SRTP session found%s\n", rx.no_session_line->note());
    }
    return kDrop;
  }
  int n = len;
  const srtp_err_status_t status =
      len < 0 ? srtp_err_status_bad_param : srtp_session_unprotect(rx.session, datagram, &n);
  rx.status = status;
  if (status != srtp_err_status_ok) {
    // The session stays: only a new key from the phone makes it anew.
    if (rx.unprotect_line->admit(ZELTO_DBG_ERR)) {
      log_err("srtp_to_rtp", __LINE__, "srtp unprotection failed with code %d%s\n", status, rx.unprotect_line->note());
    }
    return kDrop;
  }
  return n;
}

void zelto_srtp_rx_shutdown() { end_session("zelto_srtp_rx_shutdown"); }

bool srtp_rx_session_present() { return rx.session != nullptr; }
int srtp_rx_last_status() { return rx.status; }

}  // namespace zelto::media
