// Waitable timers: due times of 0 or in the past fire at once, a future due time fires after it,
// cancel stops a pending expiry, and the process clock scales or collapses due times.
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
  Event idle = create_event("", ResetMode::Auto, false);
  Waitable* list[] = {idle.get(), timer.get()};
  ASSERT_TRUE(timer->set_relative_us(0));
  EXPECT_EQ(wait_any(list, kFireBoundMs), kWaitObject0 + 1);
  idle->set();
  ASSERT_TRUE(timer->set_relative_us(0));
  EXPECT_EQ(wait_any(list, kFireBoundMs), kWaitObject0) << "the event's lower index wins";
  EXPECT_EQ(wait_any(list, kFireBoundMs), kWaitObject0 + 1) << "the timer's expiry was kept";
}

}  // namespace
}  // namespace platform
