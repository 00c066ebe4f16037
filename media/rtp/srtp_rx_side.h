#pragma once
// The receive direction's SRTP session: made, used and freed by the receive thread alone, so it
// needs no lock of its own (the phone's key reaches it through SrtpKeys, which has one); others
// read what it holds only after that thread has ended.
#include <srtp2/srtp.h>

#include <cstdint>
#include <optional>

#include "common/log_throttle.h"
#include "media/media_namespace.h"
#include "media/rtp/srtp_keys.h"

namespace zelto::media {

class SrtpRxSide {
 public:
  SrtpRxSide() = default;
  SrtpRxSide(const SrtpRxSide&) = delete;
  SrtpRxSide& operator=(const SrtpRxSide&) = delete;

  // zelto_srtp_rx_init, srtp_to_rtp and zelto_srtp_rx_shutdown of the streams that own this side,
  // which hold the phone's key in `keys`.
  int init();
  int unprotect(uint8_t* datagram, int len, SrtpKeys& keys);
  void shutdown();

  bool session_present() const { return session_ != nullptr; }
  int last_status() const { return status_; }

 private:
  void start_lines();
  void renew_session_when_due(SrtpKeys& keys);

  srtp_t session_ = nullptr;
  int status_ = srtp_err_status_ok;
  srtp_policy_t policy_{};
  // A receive thread starts without a session and makes its first from the phone's key as it
  // then stands, changed or not: a reconnect in which the phone gives the key it gave before must
  // not leave this side without a session.
  bool first_session_due_ = false;
  // The lines a datagram from the phone's address (or forged to come from it) causes, one set
  // per receive thread.
  std::optional<ThrottledLine> packet_line_;
  std::optional<ThrottledLine> no_session_line_;
  std::optional<ThrottledLine> unprotect_line_;
};

}  // namespace zelto::media
