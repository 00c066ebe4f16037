#include "softdev/session_threads.h"

#include "platform/event.h"
#include "platform/thread.h"

// Until the USB/IP exchange exists, the link thread holds its place in the session and ends when
// its stop event is set, as the real one will.

void zelto_th_link_soft_device(platform::DeviceHandle* /*bus*/) {
  platform::wait_until_stopped(platform::create_event(kSoftdevShutdownEventName, platform::ResetMode::Auto, false));
}
