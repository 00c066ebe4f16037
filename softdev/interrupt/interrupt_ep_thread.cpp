// The interrupt endpoint thread's routine: the loop that runs one tick per poll interval until the
// session stops it.
#include "common/log.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/session_threads.h"

namespace zelto::softdev {

void zelto_th_interrupt_ep(const DeviceSession& s) {
  log_msg(ZELTO_DBG_WRN, "%s:%d Interrupt endpoint thread launched ...\n", kEpIntrThreadName, __LINE__);

  InterruptEpState st;
  platform::EventObject& stop = *platform::this_worker_stop_event();
  for (;;) {
    // A failed wait counts as a time-out: the tick runs.
    if (platform::wait_one(stop, st.poll_ms) == platform::kWaitObject0) break;
    interrupt_ep_tick(s, st);
  }
  log_msg(ZELTO_DBG_WRN, "ep interrupt thread exit......\n");
}

}  // namespace zelto::softdev
