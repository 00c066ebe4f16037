#pragma once
// Lines of the phone link that outside input causes are written through a LogThrottle; a written
// line that follows left-out ones ends with their count, so the log still accounts for them.
#include <cstddef>
#include <cstdint>

#include "common/log_throttle.h"

// Room for the suffix of the largest count, with its zero.
inline constexpr std::size_t kLeftOutSuffixBytes = 32;

// " (N left out)" for N > 0, else empty; the array holds the zero-terminated text.
struct LeftOutSuffix {
  char text[kLeftOutSuffixBytes];
};
LeftOutSuffix left_out_suffix(uint64_t left_out);

// A throttle with the figures every outside-input line of the link uses.
inline LogThrottle make_outside_input_throttle() {
  return LogThrottle(kOutsideInputBurst, kOutsideInputEvery, kOutsideInputMaxPerSecond);
}
