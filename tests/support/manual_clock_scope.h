#pragma once
// Program time that stands still unless the test moves it, installed as the process clock while
// the scope lives (also when an assertion leaves the test early).
#include <cstdint>

#include "platform/os/clock.h"

namespace testing_support {

class ManualClockScope {
 public:
  explicit ManualClockScope(uint64_t start_ms) : clock_(start_ms) { platform::set_clock(&clock_); }
  ~ManualClockScope() { platform::set_clock(nullptr); }
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;
  platform::ManualClock& clock() { return clock_; }

 private:
  platform::ManualClock clock_;
};

}  // namespace testing_support
