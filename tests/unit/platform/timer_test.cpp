// Waitable timers: due times of 0 or in the past fire at once, a future due time fires after it,
// cancel stops a pending expiry, a periodic arming keeps firing until it is replaced, and the
// process clock scales or collapses due times.
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "platform/os/timer.h"

namespace platform {
namespace {

// The one real-time due time of this file; the bound only matters when a timer never fires.
constexpr int64_t kShortDueUs = 20000;
constexpr uint64_t kShortDueMs = 20;
constexpr Dword kFireBoundMs = 5000;
constexpr int64_t kFarDueUs = 3600LL * 1000 * 1000;

class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
};

TEST(Timer, DueTimesNotInTheFutureFireAtOnce) {
  for (int64_t due : {int64_t{0}, int64_t{-1}, int64_t{-10000000}}) {
    SCOPED_TRACE(due);
    auto timer = WaitableTimer::create();
    ASSERT_TRUE(timer);
    ASSERT_TRUE(timer->set_relative_us(due));
    EXPECT_EQ(wait_one(*timer, 0), kWaitObject0);
    EXPECT_FALSE(timer->try_acquire()) << "auto-reset: one expiry is taken once";
  }
}

TEST(Timer, FiresAfterItsDueTimeAndNotBefore) {
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  uint64_t start = tick_ms();
  ASSERT_TRUE(timer->set_relative_us(kShortDueUs));
  EXPECT_EQ(wait_one(*timer, 0), kWaitTimeout);
  EXPECT_EQ(wait_one(*timer, kFireBoundMs), kWaitObject0);
  EXPECT_GE(tick_ms() - start, kShortDueMs);
}

TEST(Timer, CancelPreventsAPendingExpiry) {
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  ASSERT_TRUE(timer->set_relative_us(kShortDueUs));
  timer->cancel();
  EXPECT_EQ(wait_one(*timer, 2 * kShortDueMs), kWaitTimeout);
}

TEST(Timer, CancelLeavesAFiredTimerSignalled) {
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  ASSERT_TRUE(timer->set_relative_us(0));
  timer->cancel();
  EXPECT_EQ(wait_one(*timer, 0), kWaitObject0);
}

TEST(Timer, RearmingClearsAnUnacquiredExpiry) {
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  ASSERT_TRUE(timer->set_relative_us(0));
  ASSERT_TRUE(timer->set_relative_us(kFarDueUs));
  EXPECT_EQ(wait_one(*timer, 0), kWaitTimeout);
}

TEST(Timer, AnyDueTimeFiresAtOnceUnderTheManualClock) {
  ManualClock manual;
  ScopedClock installed(&manual);
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  ASSERT_TRUE(timer->set_relative_us(kFarDueUs));
  EXPECT_EQ(wait_one(*timer, 0), kWaitObject0);
}

TEST(Timer, DueTimeIsScaledByTheRealClocksScale) {
  // At this scale an hour of program time is 36 ms of real time.
  constexpr double kScale = 0.00001;
  ScaledClock fast(kScale);
  ScopedClock installed(&fast);
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  ASSERT_TRUE(timer->set_relative_us(kFarDueUs));
  EXPECT_EQ(wait_one(*timer, 0), kWaitTimeout);
  // The wait's own bound is program time too: 10 hours, i.e. 360 ms real.
  EXPECT_EQ(wait_one(*timer, 10 * 3600 * 1000), kWaitObject0);
}

TEST(Timer, WaitsBesideEventsInOneList) {
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  Event idle = create_event(ResetMode::Auto, false);
  Waitable* list[] = {idle.get(), timer.get()};
  ASSERT_TRUE(timer->set_relative_us(0));
  EXPECT_EQ(wait_any(list, kFireBoundMs), kWaitObject0 + 1);
  idle->set();
  ASSERT_TRUE(timer->set_relative_us(0));
  EXPECT_EQ(wait_any(list, kFireBoundMs), kWaitObject0) << "the event's lower index wins";
  EXPECT_EQ(wait_any(list, kFireBoundMs), kWaitObject0 + 1) << "the timer's expiry was kept";
}

// Periodic arming under a scaled clock: program-time periods of 200 ms are 2 ms of real time.
constexpr double kPeriodicScale = 0.01;
constexpr int64_t kPeriodUs = 200000;
constexpr uint64_t kPeriodMs = 200;
constexpr int kPeriodicTicks = 5;
// A bound in program time that only matters when a timer never fires (60 s real here).
constexpr Dword kPeriodicBoundMs = 6000000;

TEST(Timer, PeriodicFiresEveryPeriodWithoutRearming) {
  ScaledClock fast(kPeriodicScale);
  ScopedClock installed(&fast);
  for (int64_t first_due_us : {int64_t{0}, kPeriodUs}) {
    SCOPED_TRACE(first_due_us);
    auto timer = WaitableTimer::create();
    ASSERT_TRUE(timer);
    const uint64_t start = tick_ms();
    ASSERT_TRUE(timer->set_periodic_us(first_due_us, kPeriodUs));
    EXPECT_EQ(timer->period_us(), kPeriodUs);
    if (first_due_us == 0) {
      EXPECT_EQ(wait_one(*timer, 0), kWaitObject0) << "a first due time of 0 is at once";
    }
    for (int i = 0; i < kPeriodicTicks; ++i) EXPECT_EQ(wait_one(*timer, kPeriodicBoundMs), kWaitObject0) << i;
    // Either way the last wait took the fifth due time after the arming. Whole milliseconds of
    // program time: allow the one that the truncation of tick_ms can lose.
    EXPECT_GE(tick_ms() - start + 1, kPeriodicTicks * kPeriodMs) << "never before its due times";
  }
}

TEST(Timer, PeriodsThatEndWhileSignalledAreOneSignalAndAreCounted) {
  // 20 ms periods of real time; the timer is left alone for three and a half of them.
  constexpr double kScale = 0.1;
  constexpr uint32_t kLeftAloneMs = 700;
  ScaledClock slower(kScale);
  ScopedClock installed(&slower);
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  ASSERT_TRUE(timer->set_periodic_us(kPeriodUs, kPeriodUs));
  sleep_ms(kLeftAloneMs);
  EXPECT_EQ(wait_one(*timer, 0), kWaitObject0);
  EXPECT_GE(timer->last_expirations(), 3u);
  EXPECT_EQ(wait_one(*timer, 0), kWaitTimeout) << "the missed periods gave one signal";
  EXPECT_EQ(wait_one(*timer, kPeriodicBoundMs), kWaitObject0) << "and the period goes on";
  EXPECT_EQ(timer->last_expirations(), 1u);
}

TEST(Timer, OneShotArmingOrCancelEndsAPeriod) {
  ScaledClock fast(kPeriodicScale);
  ScopedClock installed(&fast);
  const struct {
    const char* label;
    void (*end)(WaitableTimer&);
    bool fires_once_more;
  } cases[] = {
      {"set_relative_us", [](WaitableTimer& t) { ASSERT_TRUE(t.set_relative_us(kPeriodUs)); }, true},
      {"cancel", [](WaitableTimer& t) { t.cancel(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto timer = WaitableTimer::create();
    ASSERT_TRUE(timer);
    ASSERT_TRUE(timer->set_periodic_us(kPeriodUs, kPeriodUs));
    c.end(*timer);
    EXPECT_EQ(timer->period_us(), 0);
    if (c.fires_once_more) {
      EXPECT_EQ(wait_one(*timer, kPeriodicBoundMs), kWaitObject0);
    }
    EXPECT_EQ(wait_one(*timer, 3 * kPeriodMs), kWaitTimeout);
  }
}

TEST(Timer, PeriodicFiresAtOnceOnEveryWaitUnderTheManualClock) {
  ManualClock manual;
  ScopedClock installed(&manual);
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(timer);
  ASSERT_TRUE(timer->set_periodic_us(kFarDueUs, kFarDueUs));
  for (int i = 0; i < kPeriodicTicks; ++i) EXPECT_EQ(wait_one(*timer, 0), kWaitObject0) << i;
  EXPECT_EQ(manual.now_ms(), 0u) << "no wait took time";
}

}  // namespace
}  // namespace platform
