// The receive half of the SRTP glue: receive thread only.
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "common/log.h"
#include "media/srtp_keys.h"
#include "media/srtp_library.h"
#include "media/srtp_policy.h"
#include "media/srtp_session.h"

namespace {

struct RxSide {
  srtp_t session = nullptr;
  int status = srtp_err_status_ok;
  srtp_policy_t policy{};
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

// Takes the phone's key when it changed; the flag is cleared whatever the creation brings.
void renew_session_on_key_change() {
  uint8_t key[kSrtpKeyOctets];
  {
    std::lock_guard<std::mutex> guard(srtp_key_lock);
    if (ipp_srtp_key_changed == 0) return;
    std::memcpy(key, ipp_srtp_key, sizeof key);
    ipp_srtp_key_changed = 0;
  }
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
  return kInitDone;
}

int srtp_to_rtp(uint8_t* datagram, int len) {
  renew_session_on_key_change();
  log_msg(ZELTO_DBG_PACKET, "bytes_received = %d\n", len);
  if (rx.session == nullptr) {
    log_err("srtp_to_rtp", __LINE__, "Failed to decrypt. No RX SRTP session found\n");
    return kDrop;
  }
  int n = len;
  const srtp_err_status_t status =
      len < 0 ? srtp_err_status_bad_param : srtp_session_unprotect(rx.session, datagram, &n);
  rx.status = status;
  if (status != srtp_err_status_ok) {
    // The session stays: only a new key from the phone makes it anew.
    log_err("srtp_to_rtp", __LINE__, "srtp unprotection failed with code %d\n", status);
    return kDrop;
  }
  return n;
}

void zelto_srtp_rx_shutdown() { end_session("zelto_srtp_rx_shutdown"); }

bool srtp_rx_session_present() { return rx.session != nullptr; }
int srtp_rx_last_status() { return rx.status; }
