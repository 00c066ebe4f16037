#include "link/transport/keep_alive.h"

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"

namespace zelto::link {

namespace {

constexpr uint8_t kKeepAliveByte = 0;

// Ends the link: the session's read fails and its teardown follows. The socket stays with the
// session thread, which closes it.
void end_link(PairingSession& pairing) {
  pairing.link_down.store(1);
  if (int err = pairing.ctl_socket.kick(); err != 0) log_err("zelto_th_keep_alive", __LINE__, "Error %d\n", err);
}

}  // namespace

bool keep_alive_period(PairingSession& pairing, std::atomic<int32_t>& phone_keepalive_age) {
  const int32_t age = phone_keepalive_age.fetch_add(kKeepAliveStepSeconds) + kKeepAliveStepSeconds;
  if (pairing.control_link().send(&kKeepAliveByte, sizeof kKeepAliveByte) != 0) {
    log_err("zelto_th_keep_alive", __LINE__, "Failed to send keepalive packet\n");
    end_link(pairing);
    return true;
  }
  log_msg(ZELTO_DBG_DBG, "keepalive pkt sent to IPP\n");
  if (age < kKeepAliveDeadTimeSeconds || pairing.phone_ip_text() == kSimulatorAddress) return false;
  log_msg(ZELTO_DBG_WRN, "IP-Phone not reachable\n");
  end_link(pairing);
  return true;
}

void zelto_th_keep_alive(PairingSession& pairing, std::atomic<int32_t>& phone_keepalive_age) {
  log_msg(ZELTO_DBG_WRN, "keepalive thread launched .... \n");
  // Each session counts the phone's silence from its own start, so a session that follows a
  // timed-out one is not ended by the old count.
  phone_keepalive_age.store(0);

  platform::EventObject& stop = *platform::this_worker_stop_event();
  for (;;) {
    const platform::Dword r = platform::wait_one(stop, kKeepAlivePeriodMs);
    if (r == platform::kWaitObject0) {
      log_msg(ZELTO_DBG_WRN, "Keep alive thread shutdown event received\n");
      break;
    }
    if (r == platform::kWaitTimeout) keep_alive_period(pairing, phone_keepalive_age);
    if (r == platform::kWaitFailed) break;
  }
  log_msg(ZELTO_DBG_WRN, "keepalive thread exit ......\n");
}

}  // namespace zelto::link
