#include "link/discovery_server.h"

#include "platform/event.h"
#include "platform/thread.h"
#include "shell/app_state.h"

// The session holds no phone yet: it stays until the program stops or the thread is asked to.
void discovery_server() {
  platform::Waitable* waits[] = {platform::this_worker_stop_event().get(), app_stopping_event().get()};
  platform::wait_any(waits, platform::kInfinite);
}
