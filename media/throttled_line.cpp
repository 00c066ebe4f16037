/*
 * Writes one kind of log line through a LogThrottle and keeps in note_ the suffix counting the
 * lines left out before it.
 */
#include "media/throttled_line.h"

#include <cstdio>

#include "common/log.h"

ThrottledLine::ThrottledLine() : ThrottledLine(kOutsideInputBurst, kOutsideInputEvery, kOutsideInputMaxPerSecond) {}

ThrottledLine::ThrottledLine(uint32_t burst, uint32_t every, uint32_t max_per_second)
    : throttle_(burst, every, max_per_second) {}

bool ThrottledLine::admit(uint32_t level) {
  // A hidden level returns before the throttle sees the event.
  if (!log_enabled(level)) return false;
  uint64_t left_out = 0;
  if (!throttle_.admit(&left_out)) return false;
  if (left_out == 0) {
    note_[0] = '\0';
  } else {
    std::snprintf(note_, sizeof note_, " (%llu similar lines left out)", static_cast<unsigned long long>(left_out));
  }
  return true;
}
