#include "platform/event.h"
#include "platform/thread.h"
#include "softdev/session_threads.h"

// Until the HID input reports exist, the interrupt endpoint thread holds its place in the session
// and ends when its stop event is set, as the real one will.

void zelto_th_interrupt_ep() {
  platform::wait_until_stopped(platform::create_event(kEpIntrShutdownEventName, platform::ResetMode::Auto, false));
}
