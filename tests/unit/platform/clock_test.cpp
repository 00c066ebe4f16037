// The process clock: the manual clock's virtual time, the scaled real clock's arithmetic and its
// factor from the environment, and installing a clock for a test.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/os/clock.h"

namespace platform {
namespace {

TEST(ManualClock, SleepsAndExpiredWaitsAdvanceVirtualTime) {
  ManualClock c(500);
  EXPECT_EQ(c.now_ms(), 500u);
  c.sleep_ms(1000);
  c.sleep_ms(0);
  EXPECT_EQ(c.sleeps(), 2u);
  EXPECT_EQ(c.now_ms(), 1500u);
  c.expire_wait(60000);
  c.advance(25);
  EXPECT_EQ(c.now_ms(), 61525u);
  EXPECT_EQ(c.sleeps(), 2u) << "only sleeps are counted";
  EXPECT_EQ(c.expired_waits(), 1u) << "and expired waits apart";
  EXPECT_EQ(c.real_wait_ns(60000), 0);
}

TEST(ScaledClock, ScaleAppliesToWaitsAndSleepsAndDividesElapsedTime) {
  constexpr double kScale = 0.01;  // program time runs 100 times as fast
  ScaledClock c(kScale);
  EXPECT_EQ(c.real_wait_ns(1000), 10 * 1000 * 1000);
  EXPECT_EQ(ScaledClock(2.0).real_wait_ns(10), 20 * 1000 * 1000);

  auto real_start = std::chrono::steady_clock::now();
  uint64_t start = c.now_ms();
  c.sleep_ms(2000);  // 20 ms real
  auto real_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start).count();
  EXPECT_GE(c.now_ms() - start, 2000u);
  EXPECT_GE(real_ms, 20);
  EXPECT_LT(real_ms, 1000) << "a scaled sleep must not take its unscaled time";
}

TEST(ScaledClock, NonPositiveScaleMeansRealTime) {
  EXPECT_EQ(ScaledClock(0.0).scale(), 1.0);
  EXPECT_EQ(ScaledClock(-3.0).scale(), 1.0);
}

TEST(Clock, InstalledClockReplacesTheRealOneUntilRemoved) {
  ManualClock manual(7);
  set_clock(&manual);
  EXPECT_EQ(&clock(), &manual);
  EXPECT_EQ(tick_ms(), 7u);
  sleep_ms(3);
  EXPECT_EQ(tick_ms(), 10u);
  set_clock(nullptr);
  EXPECT_NE(dynamic_cast<ScaledClock*>(&clock()), nullptr);
}

// The factor is read once per process, so each row runs in a fresh process.
struct ScaleCase {
  const char* env;  // nullptr: unset
  const char* expected;
};

const ScaleCase kScaleCases[] = {
    {nullptr, "scale=\\[1\\]"}, {"0.5", "scale=\\[0.5\\]"}, {"20", "scale=\\[20\\]"},
    {"fast", "scale=\\[1\\]"},  {"0", "scale=\\[1\\]"},     {"-2", "scale=\\[1\\]"},
};

TEST(ClockDeathTest, RealClockTakesItsScaleFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const ScaleCase& c : kScaleCases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) setenv("ZELTO_TIME_SCALE", c.env, 1);
    else unsetenv("ZELTO_TIME_SCALE");
    EXPECT_EXIT(
        {
          auto* real = dynamic_cast<ScaledClock*>(&clock());
          std::fprintf(stderr, "scale=[%g]\n", real ? real->scale() : -1.0);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), c.expected);
  }
  unsetenv("ZELTO_TIME_SCALE");
}

}  // namespace
}  // namespace platform
