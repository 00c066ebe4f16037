// The interrupt endpoint thread's routine: its events, and the loop that runs one tick per poll
// interval until the session stops it.
#include "common/log.h"
#include "common/program.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "softdev/phone_link.h"
#include "softdev/usbip/link_events.h"
#include "softdev/usbip/session_threads.h"

namespace {

// The thread cannot do its work without its events: the program ends, as at any fatal failure,
// with the session's link dropped so that the session thread sees the end at once.
void end_program() {
  program().fatal_exit_code.store(1);
  phone_link().set_link_down();
  if (int err = phone_link().kick(); err != 0) log_err(kEpIntrThreadName, __LINE__, "Error %d\n", err);
  clear_app_running();
}

}  // namespace

void zelto_th_interrupt_ep() {
  using platform::ResetMode;
  // Nothing sets this one: it keeps the thread's wait a timed wait on its stop events.
  const platform::Event idle = platform::create_event("", ResetMode::Auto, false);
  if (!idle) {
    log_err(kEpIntrThreadName, __LINE__, "Cannot create ev event\n");
    end_program();
    return;
  }
  const platform::Event stop = platform::create_event(kEpIntrShutdownEventName, ResetMode::Auto, false);
  if (!stop) {
    log_err(kEpIntrThreadName, __LINE__, "Unable to create shutdown event: %d.\n",
            static_cast<int>(platform::get_last_error()));
    end_program();
    return;
  }
  const platform::Event int_complete = platform::create_event(kIntCompleteEventName, ResetMode::Auto, false);
  if (!int_complete) {
    log_err(kEpIntrThreadName, __LINE__, "Cannot create interrupt complete events\n");
    end_program();
    return;
  }
  log_msg(ZELTO_DBG_WRN, "%s:%d Interrupt endpoint thread launched ...\n", kEpIntrThreadName, __LINE__);

  InterruptEpState st;
  platform::Waitable* waits[] = {stop.get(), platform::this_worker_stop_event().get(), idle.get()};
  for (;;) {
    const platform::Dword r = platform::wait_any(waits, st.poll_ms);
    if (r == platform::kWaitObject0 || r == platform::kWaitObject0 + 1) break;
    // A failed wait counts as a time-out: the tick runs.
    interrupt_ep_tick(st, *int_complete);
  }
  log_msg(ZELTO_DBG_WRN, "ep interrupt thread exit......\n");
}
