#pragma once
// GLib's main context as the main thread's way of waiting for messages, and the way other threads
// hand work to the toolkit, which only the main thread may touch.
#include <functional>

#include "platform/ui/loop_waiter.h"

namespace platform::ui::desktop {

class GlibLoopWaiter : public LoopWaiter {
 public:
  bool wait(int64_t timeout_ns) override;
  void wake() override;
};

// Runs `work` on the main thread the next time it waits for messages (at once when called there).
void run_on_main(std::function<void()> work);
// The same, but always later, also when called on the main thread: for callers that hold a lock
// the work must not run under.
void post_to_main(std::function<void()> work);

// Makes the calling thread the toolkit's (the thread that initialises it).
void claim_main_thread();
// The calling thread is the one that owns the toolkit.
bool on_main_thread();

}  // namespace platform::ui::desktop
