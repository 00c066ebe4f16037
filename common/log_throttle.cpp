/*
 * Counts events per one-second window of the platform's millisecond tick, under a mutex.
 * ThrottledLine puts the level gate in front and turns the left-out count of each admitted event
 * into the text its line ends with.
 */
#include "common/log_throttle.h"

#include <cstdio>

#include "common/log.h"
#include "platform/os/clock.h"

namespace zelto::common {

namespace {
constexpr uint64_t kWindowMs = 1000;
}

LogThrottle::LogThrottle(uint32_t burst, uint32_t every, uint32_t max_per_second)
    : burst_(burst), every_(every == 0 ? 1 : every), max_per_second_(max_per_second) {}

bool LogThrottle::admit(uint64_t* skipped) {
  const uint64_t now = platform::tick_ms();
  std::lock_guard<std::mutex> hold(throttle_lock_);
  if (!window_open_ || now - window_start_ms_ >= kWindowMs) {
    window_open_ = true;
    window_start_ms_ = now;
    lines_in_window_ = 0;
  }
  bool write = false;
  if (lines_in_window_ < max_per_second_) {
    // Past the burst, the event that completes a run of `every` left-out ones gets its line.
    write = lines_in_window_ < burst_ || skipped_ + 1 >= every_;
  }
  if (!write) {
    // The left-out count is not cleared when a new window opens, so it carries over to the next
    // written line.
    ++skipped_;
    return false;
  }
  ++lines_in_window_;
  if (skipped != nullptr) *skipped = skipped_;
  skipped_ = 0;
  return true;
}

uint64_t LogThrottle::pending() const {
  std::lock_guard<std::mutex> hold(throttle_lock_);
  return skipped_;
}

ThrottledLine::ThrottledLine() : ThrottledLine(kOutsideInputBurst, kOutsideInputEvery, kOutsideInputMaxPerSecond) {}

ThrottledLine::ThrottledLine(uint32_t burst, uint32_t every, uint32_t max_per_second)
    : throttle_(burst, every, max_per_second) {}

bool ThrottledLine::admit(uint32_t level) {
  // Checking the level first means events at hidden levels are neither counted nor reported as
  // left out.
  if (!log_enabled(level)) return false;
  return admit();
}

bool ThrottledLine::admit() {
  uint64_t left_out = 0;
  if (!throttle_.admit(&left_out)) return false;
  if (left_out == 0) {
    note_[0] = '\0';
  } else {
    std::snprintf(note_, sizeof note_, " (%llu similar lines left out)", static_cast<unsigned long long>(left_out));
  }
  return true;
}

}  // namespace zelto::common
