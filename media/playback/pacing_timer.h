#pragma once
// The 10 ms pacing cycle of the playback render and capture pacing threads: a one-shot waitable
// timer armed at the start of every cycle, whose due time is shortened after cycles that ran long
// so that the ticks keep a 10 ms rate although every cycle adds its own work to the wait.
//
// Each cycle is measured from the previous cycle's measurement point (just after its completion
// event was set), so that the time spent at the gate, arming and waking counts too and the
// long-run rate is 10 ms; the fraction of a microsecond that a measurement truncates away is
// carried into the next one, so the chain of measurements loses no time either. A cycle that
// follows a closed gate or a tick without a drift step has no previous point and is measured from
// its own arming.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/os/event.h"
#include "platform/os/timer.h"

namespace zelto::media {

// Due times are relative when negative, in 100-ns units (the waitable timer's convention).
inline constexpr int64_t kPacingDueWin7 = -100000;     // 10 ms, nothing measured
inline constexpr int64_t kPacingDueDefault = -100060;  // 10.006 ms
inline constexpr int64_t kPacingPeriodUs = 10000;      // the target cycle
// The correction: each whole step of drift takes one slice off the next wait, and a drift of a
// whole period's worth of steps removes the wait.
inline constexpr int64_t kDriftStepUs = 500;
inline constexpr int64_t kDriftStepsPerPeriod = 20;
inline constexpr int64_t kDriftSliceDue = 5003;  // 0.5003 ms
inline constexpr int64_t kDueUnitsPerUs = 10;

struct DriftStep {
  int64_t drift_us;  // the drift sum after the cycle
  int64_t next_due;  // the next cycle's due time
};
// One cycle of `cycle_us` against the drift sum `drift_us`: the new sum and the next due time.
DriftStep pacing_drift_step(int64_t cycle_us, int64_t drift_us);

// Microseconds to wait for a due time: 0 for a due time of 0 or more (an absolute time long past).
int64_t pacing_due_to_wait_us(int64_t due);

// Where the measurements come from: the performance counter, or a test's counter.
class PacingCounter {
 public:
  virtual ~PacingCounter() = default;
  virtual int64_t frequency() = 0;
  virtual int64_t ticks() = 0;
};
// The performance counter itself; it keeps nothing, so each pacing thread has its own.
class RealPacingCounter final : public PacingCounter {
 public:
  int64_t frequency() override;
  int64_t ticks() override;
};

class PacingTimer {
 public:
  // `drift_us` is the thread's process-wide drift sum (other threads zero it at a stream start).
  // `counter` must outlive the timer.
  PacingTimer(std::atomic<int64_t>& drift_us, bool is_win7, PacingCounter& counter);

  // The due time the next arm uses.
  int64_t due() const { return due_; }
  // Arms `timer` once with the current due time. False when arming failed (the timer is then
  // not armed; the cycle still counts as started).
  bool arm(platform::WaitableTimer& timer);
  // Just after the tick's completion event was set: measures the cycle and sets the next due
  // time. Nothing on Windows 7.
  void drift_step();
  // The next cycle has no previous measurement point (the gate closed, or a tick took no step).
  void restart_measurement() {
    have_mark_ = false;
    carry_ = 0;
  }

 private:
  std::atomic<int64_t>& drift_us_;
  bool is_win7_;
  PacingCounter& counter_;
  int64_t frequency_;
  int64_t due_;
  int64_t mark_ = 0;  // the measurement point the running cycle is measured from
  // What the last measurement's truncation to whole microseconds left out, in millionths of a
  // counter tick: the running cycle starts that much before mark_.
  int64_t carry_ = 0;
  bool have_mark_ = false;
};

// How one paced thread words its lines about the cycle: the function named in its error lines and
// the text that starts each of its cycle lines ("" for none).
struct PacedThreadLines {
  const char* function;
  const char* prefix;
  bool log_stray_wake;  // whether a wake that was none of the awaited ones is logged
};

// The thread's one-shot pacing timer, after the timer line (not on Windows 7); null, with the
// failure logged, when none can be made.
std::unique_ptr<platform::WaitableTimer> create_pacing_timer(const PacedThreadLines& lines, bool is_win7);

// The paced thread's loop, on that thread, until the worker's stop request: waits at `gate` (a
// closed gate restarts the measurement), arms `timer` through `pacing`, waits for the timer and
// runs `tick` when it fired. The tick takes its own drift step.
void run_pacing_cycles(const PacedThreadLines& lines, platform::EventObject& gate, PacingTimer& pacing,
                       platform::WaitableTimer& timer, const std::function<void()>& tick);

}  // namespace zelto::media
