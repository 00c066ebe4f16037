#pragma once
// A desktop toolkit runs its own event loop on the main thread. The message queue lets it wait in
// that loop instead of on the queue's own condition variable, so that one thread serves both
// without polling either.
#include <cstdint>

namespace platform {

class LoopWaiter {
 public:
  virtual ~LoopWaiter();
  // Waits until woken, something of the toolkit's own ran, or `timeout_ns` passed (< 0: no time
  // limit; 0: only runs what is ready). True when the time ran out.
  virtual bool wait(int64_t timeout_ns) = 0;
  // From any thread: makes a current or the next wait return.
  virtual void wake() = 0;
};

// Installed once by the desktop backend, on the main thread, before that thread takes messages.
void set_loop_waiter(LoopWaiter* waiter);

}  // namespace platform
