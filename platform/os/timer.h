#pragma once
// Waitable timers (CreateWaitableTimer / SetWaitableTimer / CancelWaitableTimer) on timerfd with
// CLOCK_MONOTONIC. A due time of 0 or one already past fires at once; a fired timer stays
// signalled until acquired (auto-reset, like a synchronisation timer) and is never disarmed by
// setting a due time in the past.
#include <cstdint>
#include <memory>

#include "platform/os/event.h"

namespace platform {

class WaitableTimer final : public Waitable {
 public:
  // Returns nullptr (last error set) when no timer can be made.
  static std::unique_ptr<WaitableTimer> create();
  ~WaitableTimer() override;
  int wait_fd() const override;
  bool try_acquire() override;
  // Arms the timer to fire once after `due_us` microseconds of program time (scaled like every
  // other time of the process clock). Returns false on failure (last error set).
  bool set_relative_us(int64_t due_us);
  void cancel();

 private:
  explicit WaitableTimer(int fd);
  int fd_;
};

}  // namespace platform
