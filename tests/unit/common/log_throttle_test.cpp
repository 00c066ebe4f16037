#include <gtest/gtest.h>

#include "common/log_throttle.h"
#include "platform/os/clock.h"

using namespace zelto::common;

namespace {

struct ClockGuard {
  platform::ManualClock clock{5000};
  ClockGuard() { platform::set_clock(&clock); }
  ~ClockGuard() { platform::set_clock(nullptr); }
};

// Counts the lines a flood of `events` in one instant would write.
uint32_t lines_for(LogThrottle& t, uint32_t events, uint64_t* left_out_total) {
  uint32_t lines = 0;
  for (uint32_t i = 0; i < events; ++i) {
    uint64_t skipped = 0;
    if (t.admit(&skipped)) {
      ++lines;
      *left_out_total += skipped;
    }
  }
  return lines;
}

TEST(LogThrottle, BurstThenOnePerEveryAndNeverMoreThanTheBoundPerSecond) {
  ClockGuard g;
  struct Case {
    uint32_t burst, every, max, events, lines;
  };
  const Case cases[] = {
      {5, 100, 10, 3, 3},        // a few events: every one is written
      {5, 100, 10, 5, 5},        // exactly the burst
      {5, 100, 10, 105, 6},      // the burst, then the 100th left-out event
      {5, 100, 10, 100000, 10},  // a flood in one second: the hard bound
      {0, 1, 10, 50, 10},        // every event wanted, still bounded
      {5, 0, 10, 8, 8},          // an `every` of 0 behaves as 1
  };
  for (const auto& c : cases) {
    LogThrottle t(c.burst, c.every, c.max);
    uint64_t left_out = 0;
    EXPECT_EQ(lines_for(t, c.events, &left_out), c.lines) << c.events << " events, burst " << c.burst;
    // Every event is either written or counted.
    EXPECT_EQ(left_out + t.pending() + c.lines, c.events);
  }
}

TEST(LogThrottle, EachSecondStartsANewBurstAndTheFirstLineReportsWhatWasLeftOut) {
  ClockGuard g;
  LogThrottle t(2, 1000, 3);
  uint64_t left_out = 0;
  EXPECT_EQ(lines_for(t, 50, &left_out), 2u);
  EXPECT_EQ(t.pending(), 48u);
  g.clock.advance(999);
  EXPECT_EQ(lines_for(t, 1, &left_out), 0u);  // still the same second
  g.clock.advance(1);
  uint64_t skipped = 0;
  ASSERT_TRUE(t.admit(&skipped));
  EXPECT_EQ(skipped, 49u);
  EXPECT_EQ(t.pending(), 0u);
}

}  // namespace
