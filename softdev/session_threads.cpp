#include "softdev/session_threads.h"

#include "platform/event.h"
#include "platform/thread.h"

// Until the USB/IP exchange and the HID reports exist, the threads hold their places in the
// session and end when their stop event is set, as the real ones will.

void zelto_th_link_soft_device(platform::DeviceHandle* /*bus*/) {
  platform::wait_until_stopped(platform::create_event(kSoftdevShutdownEventName, platform::ResetMode::Auto, false));
}

void zelto_th_interrupt_ep() {
  platform::wait_until_stopped(platform::create_event(kEpIntrShutdownEventName, platform::ResetMode::Auto, false));
}
