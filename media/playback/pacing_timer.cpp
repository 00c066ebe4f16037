/*
 * Measures the 10 ms pacing cycles with the performance counter and turns the accumulated drift
 * into the timer's next wait. run_pacing_cycles waits at the gate, has PacingTimer::arm rearm the
 * timer when needed, waits for it to fire and runs the tick. The tick calls drift_step, which
 * measures from the previous mark, adds the cycle to the shared drift sum through
 * pacing_drift_step and keeps the next due time for arm. On Windows 7 nothing is measured and the
 * due time stays fixed.
 */
#include "media/playback/pacing_timer.h"

#include "common/log.h"
#include "media/media_namespace.h"
#include "platform/os/perf_counter.h"
#include "platform/os/thread.h"

namespace zelto::media {

namespace {

constexpr int64_t kUsPerSecond = 1000000;

// (ticks × 1,000,000 + *carry) / frequency, truncated, without overflowing for long intervals.
// *carry (below `frequency`) becomes what the truncation left out, so that the fraction of a
// microsecond one measurement drops is counted by the next and a chain of measurements loses no
// time.
int64_t ticks_to_us(int64_t ticks, int64_t frequency, int64_t* carry) {
  // A frequency of zero or less gives 0 instead of dividing by zero, and leaves the carry as it
  // was.
  if (frequency <= 0) return 0;
  // Example: frequency 10,000,000, ticks 100,003, carry 0: part is 100,003,000,000, the result is
  // 10,000 µs and the carry becomes 3,000,000.
  const int64_t part = ticks % frequency * kUsPerSecond + *carry;
  *carry = part % frequency;
  return ticks / frequency * kUsPerSecond + part / frequency;
}

}  // namespace

DriftStep pacing_drift_step(int64_t cycle_us, int64_t drift_us) {
  DriftStep s{drift_us, kPacingDueDefault};
  // A cycle of exactly 10,000 µs leaves the sum alone and keeps the default due time.
  if (cycle_us == kPacingPeriodUs) return s;
  s.drift_us += cycle_us - kPacingPeriodUs;
  // Only a long cycle with at least 500 µs of drift shortens the wait. Example: a sum of 1,200
  // gives (2 − 20) × 5003 = −90,054, a wait of 9,005 µs.
  if (cycle_us > kPacingPeriodUs && s.drift_us >= kDriftStepUs) {
    s.next_due = (s.drift_us / kDriftStepUs - kDriftStepsPerPeriod) * kDriftSliceDue;
  }
  return s;
}

int64_t pacing_due_to_wait_us(int64_t due) {
  if (due >= 0) return 0;
  // Rounds to the nearest microsecond: −100,060 becomes 10,006 µs.
  return (-due + kDueUnitsPerUs / 2) / kDueUnitsPerUs;
}

int64_t RealPacingCounter::frequency() { return platform::perf_counter_frequency(); }

int64_t RealPacingCounter::ticks() { return platform::perf_counter_ticks(); }

PacingTimer::PacingTimer(std::atomic<int64_t>& drift_us, bool is_win7, PacingCounter& counter)
    : drift_us_(drift_us),
      is_win7_(is_win7),
      counter_(counter),
      frequency_(counter.frequency()),
      due_(is_win7 ? kPacingDueWin7 : kPacingDueDefault) {}

bool PacingTimer::arm(platform::WaitableTimer& timer) {
  // A steady cycle keeps the timer running at its period instead of arming it at every tick; a
  // new measurement or a drift correction arms it again, with the corrected first wait.
  const int64_t steady_due = is_win7_ ? kPacingDueWin7 : kPacingDueDefault;
  const int64_t period_us = pacing_due_to_wait_us(steady_due);
  bool armed = true;
  // The timer is rearmed only when there is no mark, a corrected due time is pending, or its
  // period differs.
  if (!have_mark_ || due_ != steady_due || timer.period_us() != period_us) {
    armed = timer.set_periodic_us(pacing_due_to_wait_us(due_), period_us);
  }
  // The first cycle is measured from this arming.
  if (!is_win7_ && !have_mark_) {
    mark_ = counter_.ticks();
    have_mark_ = true;
  }
  return armed;
}

void PacingTimer::drift_step() {
  if (is_win7_) return;
  const int64_t now = counter_.ticks();
  // Without a mark the cycle counts as exactly 10,000 µs, so the drift sum does not change.
  const int64_t cycle_us = have_mark_ ? ticks_to_us(now - mark_, frequency_, &carry_) : kPacingPeriodUs;
  mark_ = now;
  have_mark_ = true;
  const DriftStep s = pacing_drift_step(cycle_us, drift_us_.load());
  drift_us_.store(s.drift_us);
  due_ = s.next_due;
}

std::unique_ptr<platform::WaitableTimer> create_pacing_timer(const PacedThreadLines& lines, bool is_win7) {
  if (!is_win7) log_msg(ZELTO_DBG_WRN, "%sInit timer for Windows 10/8\n", lines.prefix);
  std::unique_ptr<platform::WaitableTimer> timer = platform::WaitableTimer::create();
  if (!timer) {
    log_err(lines.function, __LINE__, "%sCreateWaitableTimer failed (%d)\n", lines.prefix,
            static_cast<int>(platform::get_last_error()));
  }
  return timer;
}

void run_pacing_cycles(const PacedThreadLines& lines, platform::EventObject& gate, PacingTimer& pacing,
                       platform::WaitableTimer& timer, const std::function<void()>& tick) {
  const platform::Event& worker_stop = platform::this_worker_stop_event();
  // The wait results are indexes into these arrays, so their order has to match the constants
  // below.
  platform::Waitable* gate_waits[] = {&gate, worker_stop.get()};
  platform::Waitable* tick_waits[] = {worker_stop.get(), &timer};
  constexpr platform::Dword kWorkerStopAtGate = platform::kWaitObject0 + 1;
  constexpr platform::Dword kWorkerStop = platform::kWaitObject0;
  constexpr platform::Dword kTimerFired = platform::kWaitObject0 + 1;
  for (;;) {
    // A gate that is closed before the wait means the cycle after it reopens has no previous
    // measurement point.
    if (!gate.is_set()) pacing.restart_measurement();
    if (platform::wait_any(gate_waits, platform::kInfinite) == kWorkerStopAtGate) return;
    if (!pacing.arm(timer)) {
      log_err(lines.function, __LINE__, "%sSetWaitableTimer failed (%d)\n", lines.prefix,
              static_cast<int>(platform::get_last_error()));
    }
    const platform::Dword r = platform::wait_any(tick_waits, platform::kInfinite);
    if (r == kWorkerStop) return;
    // Any other wake goes back to the gate without a tick.
    if (r != kTimerFired) {
      if (lines.log_stray_wake) log_msg(ZELTO_DBG_WRN, "%sdefault case\n", lines.prefix);
      continue;
    }
    tick();
  }
}

}  // namespace zelto::media
