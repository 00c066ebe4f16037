// The link thread of one session: the reset of everything the previous session may
// have left in the hand-over lists, the GRUU hand-over, the loop and the teardown.
#include <atomic>

#include "common/log.h"
#include "platform/os/realtime.h"
#include "platform/os/thread.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/link_loop.h"
#include "softdev/usbip/session_threads.h"

namespace zelto::softdev {

namespace {

constexpr const char* kThreadName = "zelto_th_link_soft_device";
// Without the privilege the thread runs at normal priority; saying so once per run is enough.
std::atomic<bool> realtime_refusal_logged{false};

platform::RealtimeTicket join_pro_audio() {
  platform::RealtimeTicket ticket;
  switch (platform::enter_realtime(ticket)) {
    case platform::RealtimeResult::Raised:
      break;
    case platform::RealtimeResult::NotPermitted:
      if (!realtime_refusal_logged.exchange(true)) {
        log_msg(ZELTO_DBG_WRN, "soft dev thread runs without real-time priority (not permitted)\n");
      }
      break;
    case platform::RealtimeResult::Failed:
      log_err(kThreadName, __LINE__, "Cant set priority to soft dev thread\n");
      break;
  }
  return ticket;
}

// Every list and ring starts empty for the new device; the interfaces are back at alternate 0.
void reset_hand_over_state(const DeviceSession& s) {
  reset_audio_rings(s.device);
  s.device.interrupt_requests.clear();
  s.state.reset_interface_alternates();
}

// The GRUU the phone sent before the device came up goes to the UC client once it asks for input
// reports; without one, its delivery state starts over. Read and set in one hold of the lock: a
// GRUU the session stores in between would otherwise be marked as none and never delivered.
void prepare_gruu_handover(SoftDevice& sd) {
  char gruu[kGruuBytes];
  const int length = sd.hid_requests.prepare_gruu_handover(gruu);
  log_msg(ZELTO_DBG_DBG, "Softdevice thread: Recevied gruu: %s len %d\n", gruu, length);
  if (length != 0) {
    log_msg(ZELTO_DBG_DBG, "Valid Gruu\n");
  } else {
    log_msg(ZELTO_DBG_DBG, "Not valid gruu\n");
    log_msg(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT\n", kThreadName, __LINE__);
  }
}

}  // namespace

void zelto_th_link_soft_device(platform::DeviceHandle* bus, const DeviceSession& s) {
  log_msg(ZELTO_DBG_DBG, "attach_soft_device thread started\n");
  platform::RealtimeTicket pro_audio = join_pro_audio();
  reset_hand_over_state(s);
  prepare_gruu_handover(s.device);

  if (bus != nullptr) zelto_read_device_data_and_process(*bus, s, platform::this_worker_stop_event());

  platform::leave_realtime(pro_audio);
  log_msg(ZELTO_DBG_WRN, "softdevice thread exit .....\n");
}

}  // namespace zelto::softdev
