// The 10 ms pacing cycle: the drift step's table, the measurement chain from one cycle's
// completion to the next, and what the timer does with the due times. Measurements come from a
// counter the test moves; no test waits for real time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "media/playback/pacing_timer.h"
#include "platform/os/event.h"
#include "platform/os/timer.h"

using namespace zelto::media;

namespace {

// A counter at 1 MHz unless told otherwise, moved by the test.
class TestCounter final : public PacingCounter {
 public:
  explicit TestCounter(int64_t frequency = 1000000) : frequency_(frequency) {}
  int64_t frequency() override { return frequency_; }
  int64_t ticks() override { return now_; }
  void advance(int64_t ticks) { now_ += ticks; }

 private:
  int64_t frequency_;
  int64_t now_ = 1000;
};

struct StepCase {
  int64_t cycle_us;
  int64_t drift_before;
  int64_t drift_after;
  int64_t next_due;
};

TEST(PacingDriftStep, FollowsTheStepTable) {
  const StepCase cases[] = {
      // D div 500 = 1, 2, 10, 19: the wait shrinks by 0.5003 ms per step.
      {10500, 0, 500, -95057},
      {10100, 900, 1000, -90054},
      {15000, 0, 5000, -50030},
      {10001, 9999, 10000, 0},  // 20 steps: no wait at all
      {10400, 9500, 9900, -5003},
      {12000, 20000, 22000, (44 - 20) * 5003},  // 0 or more: an absolute time long past
      // Below one step the default stays.
      {10499, 0, 499, kPacingDueDefault},
      // Short cycles shrink the sum and never shorten the wait, however large the sum.
      {9000, 5000, 4000, kPacingDueDefault},
      {2000, 0, -8000, kPacingDueDefault},
      // An exact cycle leaves the sum alone, and the due time goes back to the default.
      {10000, 3000, 3000, kPacingDueDefault},
  };
  for (const StepCase& c : cases) {
    const DriftStep s = pacing_drift_step(c.cycle_us, c.drift_before);
    EXPECT_EQ(s.drift_us, c.drift_after) << c.cycle_us << " / " << c.drift_before;
    EXPECT_EQ(s.next_due, c.next_due) << c.cycle_us << " / " << c.drift_before;
  }
}

TEST(PacingDriftStep, DueTimesBecomeWaits) {
  EXPECT_EQ(pacing_due_to_wait_us(kPacingDueDefault), 10006);
  EXPECT_EQ(pacing_due_to_wait_us(kPacingDueWin7), 10000);
  EXPECT_EQ(pacing_due_to_wait_us(-80048), 8005);  // 8004.8 µs, to the nearest µs
  EXPECT_EQ(pacing_due_to_wait_us(-5003), 500);
  EXPECT_EQ(pacing_due_to_wait_us(0), 0);
  EXPECT_EQ(pacing_due_to_wait_us(5003), 0);
}

class PacingTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timer_ = platform::WaitableTimer::create();
    ASSERT_NE(timer_, nullptr);
  }
  // One cycle: arm, `wait_us` until the completion, then the drift step.
  void cycle(PacingTimer& p, int64_t wait_us) {
    ASSERT_TRUE(p.arm(*timer_));
    counter_.advance(wait_us);
    p.drift_step();
  }

  std::atomic<int64_t> drift_{0};
  TestCounter counter_;
  std::unique_ptr<platform::WaitableTimer> timer_;
};

TEST_F(PacingTimerTest, LongCycleShortensTheNextAndAShortOneRestoresIt) {
  PacingTimer p(drift_, false, counter_);
  EXPECT_EQ(p.due(), kPacingDueDefault);
  cycle(p, 12000);
  EXPECT_EQ(drift_.load(), 2000);
  EXPECT_EQ(p.due(), -80048);
  cycle(p, 8000);
  EXPECT_EQ(drift_.load(), 0);
  EXPECT_EQ(p.due(), kPacingDueDefault);
}

TEST_F(PacingTimerTest, TimeBetweenCyclesCountsToTheNextCycle) {
  PacingTimer p(drift_, false, counter_);
  cycle(p, 10000);
  ASSERT_EQ(drift_.load(), 0);
  // Work after the completion (gate, arming) belongs to the next cycle: 3 ms + 9 ms = 12 ms.
  counter_.advance(3000);
  cycle(p, 9000);
  EXPECT_EQ(drift_.load(), 2000);
  EXPECT_EQ(p.due(), -80048);
  // Over many cycles the sum measures how far the ticks are behind a 10 ms clock.
  for (int i = 0; i < 50; ++i) {
    counter_.advance(400);
    cycle(p, 9700);
  }
  EXPECT_EQ(drift_.load(), 2000 + 50 * 100);
}

TEST_F(PacingTimerTest, AfterARestartTheCycleIsMeasuredFromItsArming) {
  PacingTimer p(drift_, false, counter_);
  cycle(p, 10000);
  p.restart_measurement();
  counter_.advance(5000000);  // the gate was closed for 5 s
  cycle(p, 10500);
  EXPECT_EQ(drift_.load(), 500);
  EXPECT_EQ(p.due(), -95057);
}

TEST_F(PacingTimerTest, FirstCycleIsMeasuredFromItsArming) {
  counter_.advance(123456789);
  PacingTimer p(drift_, false, counter_);
  cycle(p, 11000);
  EXPECT_EQ(drift_.load(), 1000);
}

TEST_F(PacingTimerTest, CycleLengthIsTruncatedAfterMultiplying) {
  TestCounter odd(3000000);  // 3 ticks per µs
  PacingTimer p(drift_, false, odd);
  ASSERT_TRUE(p.arm(*timer_));
  odd.advance(30002);  // 10000.67 µs: an exact cycle once truncated
  p.drift_step();
  EXPECT_EQ(drift_.load(), 0);
  // Forty days (a suspended machine): ticks × 1,000,000 would not fit in 64 bits.
  odd.advance(3000000LL * 86400 * 40);
  p.drift_step();
  EXPECT_EQ(drift_.load(), 86400LL * 40 * 1000000 - 10000);
}

TEST_F(PacingTimerTest, FractionOfAMicrosecondLeftOutOfOneCycleCountsInTheNext) {
  TestCounter odd(3000000);  // 3 ticks per µs
  PacingTimer p(drift_, false, odd);
  ASSERT_TRUE(p.arm(*timer_));
  // Three cycles of 10000.67 µs are 2 µs longer than three of 10 ms, although each alone
  // measures 10000 µs once truncated.
  const int64_t expected_drift[] = {0, 1, 2};
  for (const int64_t expected : expected_drift) {
    odd.advance(30002);
    p.drift_step();
    EXPECT_EQ(drift_.load(), expected);
  }
}

// The cycles as the timer runs them: the wait the due time asks for, then a tick whose work is
// not a whole number of microseconds. Over many cycles the ticks keep a 10 ms rate: the drift sum
// says, to under a microsecond, how far they are behind a 10 ms clock, and that stays bounded.
TEST_F(PacingTimerTest, LongRunRateIsTenMillisecondsWhenCyclesEndBetweenMicroseconds) {
  constexpr int64_t kNsPerUs = 1000;
  constexpr int64_t kCycles = 100000;  // 1000 s of ticks
  constexpr double kMaxPpm = 1.0;
  for (const int64_t work_ns : {100500, 60999, 250001}) {
    SCOPED_TRACE(work_ns);
    drift_.store(0);
    TestCounter ns(1000000000);
    PacingTimer p(drift_, false, ns);
    const int64_t start = ns.ticks();
    for (int64_t i = 0; i < kCycles; ++i) {
      ASSERT_TRUE(p.arm(*timer_));
      ns.advance(pacing_due_to_wait_us(p.due()) * kNsPerUs + work_ns);
      p.drift_step();
    }
    const int64_t behind_ns = ns.ticks() - start - kCycles * kPacingPeriodUs * kNsPerUs;
    EXPECT_GE(behind_ns - drift_.load() * kNsPerUs, 0);
    EXPECT_LT(behind_ns - drift_.load() * kNsPerUs, kNsPerUs);
    const double ppm = static_cast<double>(behind_ns) / static_cast<double>(kCycles * kPacingPeriodUs * kNsPerUs) * 1e6;
    EXPECT_LT(std::abs(ppm), kMaxPpm);
  }
}

TEST_F(PacingTimerTest, DriftZeroedElsewhereIsTakenUp) {
  PacingTimer p(drift_, false, counter_);
  cycle(p, 16000);
  ASSERT_EQ(drift_.load(), 6000);
  drift_.store(0);  // a new stream
  cycle(p, 10600);
  EXPECT_EQ(drift_.load(), 600);
  EXPECT_EQ(p.due(), -95057);
}

TEST_F(PacingTimerTest, Windows7WaitsTenMillisecondsAndNeverMeasures) {
  drift_.store(777);
  PacingTimer p(drift_, true, counter_);
  for (int64_t wait : {25000, 3000, 10000}) {
    cycle(p, wait);
    EXPECT_EQ(p.due(), kPacingDueWin7);
  }
  EXPECT_EQ(drift_.load(), 777);
}

TEST_F(PacingTimerTest, LargeDriftStartsTheNextTickWithoutWaiting) {
  drift_.store(9600);
  PacingTimer p(drift_, false, counter_);
  cycle(p, 10400);
  ASSERT_EQ(drift_.load(), 10000);
  ASSERT_GE(p.due(), 0);
  ASSERT_TRUE(p.arm(*timer_));
  EXPECT_EQ(platform::wait_one(*timer_, 0), platform::kWaitObject0);
}

TEST_F(PacingTimerTest, DefaultDueTimeDoesNotFireAtOnce) {
  PacingTimer p(drift_, false, counter_);
  ASSERT_TRUE(p.arm(*timer_));
  EXPECT_EQ(platform::wait_one(*timer_, 0), platform::kWaitTimeout);
}

}  // namespace
