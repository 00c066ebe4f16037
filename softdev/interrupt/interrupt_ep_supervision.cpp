// The UC client's heartbeat supervision, run in the ticks that have nothing to send: after 4 s
// without a heartbeat the UC client is taken as signing out, after 60 s as signed out (the phone is
// told); a UC client that never sent one is probed now and then, and once the probe found it
// signed out the control link is dropped every 10 s until a heartbeat comes.
#include <atomic>

#include "common/log.h"
#include "common/shell_events.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/interrupt/interrupt_ep_steps.h"
#include "softdev/interrupt/uc_client_probe.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

void run_uc_client_probe(SoftDevice& sd, const Settings& config) {
  GetLyncClientStatus(sd);
  Check_SFB_Status(sd, config);
}

std::atomic<UcClientProbe> uc_client_probe{run_uc_client_probe};

bool is_multiple(uint32_t n, uint32_t of) { return n % of == 0; }

// The phone link is dropped so that the session ends and the next one pairs afresh; the session
// thread owns the socket and closes it.
void unpair_for_hb_recovery(const DeviceSession& s, uint32_t& n) {
  log_msg(ZELTO_DBG_WRN, "Un-pairing the device for HB recovery \r\n");
  s.phone.set_link_down();
  const int err = s.phone.kick();
  s.device.hb_missed_ticks.store(0);
  n = 0;
  if (err != 0) log_err(kEpIntrThreadName, __LINE__, "Error %d\n", err);
}

void probe_uc_client(SoftDevice& sd, const Settings& config) {
  uc_client_probe.load()(sd, config);
  if (sd.sfb_client_state.load() == SFB_STATE_SIGNED_OUT) {
    sd.sfb_client_state.store(SFB_STATE_UNKNOWN);
    sd.reconnecting.store(1);
    sd.sfb_probe_count.store(kMaxUcClientProbes);
  } else {
    sd.sfb_probe_count.fetch_add(1);
  }
}

void sign_out_for_missing_heartbeats(const DeviceSession& s, int32_t state) {
  const bool deactivated = s.run.settings.NOTIFY_MSG_EN != 0 && state == ZELTO_MODE;
  s.shell.state_changed(deactivated ? SessionView::kZeltoModeEnded : SessionView::kPaired);
  if (s.phone.prepare_and_send_response(XML_RSP_SIGNIN_LC_SIGN_OUT, nullptr) == -1) {
    log_err(kEpIntrThreadName, __LINE__, "failed to send response to IPP\n");
  }
  log_msg(ZELTO_DBG_DBG, "Sent Lync Not signed\n");
  s.device.Soft_device_state.store(SIGNOUT);
  log_msg(ZELTO_DBG_WRN, "%s: %d soft_device_state SIGNOUT(not receiving HB)\n", kEpIntrThreadName, __LINE__);
}

}  // namespace

void set_uc_client_probe(UcClientProbe probe) { uc_client_probe.store(probe != nullptr ? probe : run_uc_client_probe); }

void supervise_heartbeats(const DeviceSession& s) {
  SoftDevice& sd = s.device;
  uint32_t n = sd.hb_missed_ticks.fetch_add(1) + 1;
  if (is_multiple(n, kHbLogEveryTicks)) {
    log_msg(ZELTO_DBG_WRN, "no HB received from LC \r\n");
    if (is_multiple(n, kHbRecoveryUnpairEveryTicks) && sd.reconnecting.load() != 0 && s.state.hb_seen.load() == 0) {
      unpair_for_hb_recovery(s, n);
    }
    if (is_multiple(n, kHbProbeEveryTicks) && s.state.hb_seen.load() == 0 &&
        sd.sfb_probe_count.load() < kMaxUcClientProbes) {
      probe_uc_client(sd, s.run.settings);
    }
  }
  const int32_t state = sd.Soft_device_state.load();
  if (n > kHbSignoutAfterTicks && state != SIGNOUT && state != WAITING_FOR_CONNECTION) {
    sign_out_for_missing_heartbeats(s, state);
  } else if (n >= kHbSignoutInProgressTicks && state != SIGNOUT_IN_PROGRESS && state != SIGNOUT &&
             state != ZELTO_MODE) {
    sd.Soft_device_state.store(SIGNOUT_IN_PROGRESS);
    sd.signin_window.store(0);
    sd.signin_pending.store(1);
    log_msg(ZELTO_DBG_WRN, "soft_device_state = SIGNOUT_IN_PROGRESS\n");
  }
  log_msg(ZELTO_DBG_VDBG, "HID Req -> Done\n");
}

}  // namespace zelto::softdev
