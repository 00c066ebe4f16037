#pragma once
// Waitable timers (CreateWaitableTimer / SetWaitableTimer / CancelWaitableTimer) on timerfd with
// CLOCK_MONOTONIC. A due time of 0 or one already past fires at once; a fired timer stays
// signalled until acquired (auto-reset, like a synchronisation timer) and is never disarmed by
// setting a due time in the past.
//
// A periodic timer (SetWaitableTimer with a period) keeps firing every period on its own, so a
// steady cycle needs no arming per tick; periods that end while the timer is still signalled add
// no second signal, and the acquire that takes them says how many there were. Arming and
// cancelling belong to one thread; any thread may wait.
#include <atomic>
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
  // Arms the timer to fire first after `due_us` (0 or less: at once) and from then on every
  // `period_us` of program time, counted from each due time and not from the acquires. A period
  // of 0 or less arms it once, as set_relative_us. Arming again replaces both, so a cycle that
  // needs one different wait re-arms with that due time and its steady period. Returns false on
  // failure (last error set).
  bool set_periodic_us(int64_t due_us, int64_t period_us);
  // The period of the running arming in program microseconds; 0 for a one-shot arming or none.
  int64_t period_us() const;
  // How many due times the last successful acquire took: 1, or more when periods ended while
  // the timer stayed signalled.
  uint64_t last_expirations() const;
  void cancel();

 private:
  explicit WaitableTimer(int fd);
  bool arm_timer(int64_t due_us, int64_t period_us);
  int fd_;
  std::atomic<int64_t> period_us_{0};
  std::atomic<uint64_t> last_expirations_{0};
};

}  // namespace platform
