#include "softdev/session_threads.h"

#include <vector>

#include "platform/event.h"
#include "platform/thread.h"

namespace {

// Until the USB/IP exchange and the HID reports exist, the threads hold their places in the
// session and end when their stop event is set, as the real ones will.
void wait_for_stop(const char* event_name) {
  platform::Event stop = platform::create_event(event_name, platform::ResetMode::Auto, false);
  std::vector<platform::Waitable*> waits = {platform::this_worker_stop_event().get()};
  if (stop) waits.push_back(stop.get());
  platform::wait_any(waits, platform::kInfinite);
}

}  // namespace

void zelto_th_link_soft_device(platform::DeviceHandle* /*bus*/) { wait_for_stop(kSoftdevShutdownEventName); }

void zelto_th_interrupt_ep() { wait_for_stop(kEpIntrShutdownEventName); }
