#pragma once
// A log line that the phone's media, or whoever forges it, can cause once per datagram: written
// through a LogThrottle, and when lines like it were left out before it, it ends with a note that
// counts them. One object per line and per thread that writes it.
#include <cstddef>
#include <cstdint>

#include "common/log_throttle.h"

// The phone sends one media packet per 10 ms: a packet-level trace line may follow that rate
// freely, and a flood past it gets the outside-input treatment on top.
inline constexpr uint32_t kMediaPacketsPerSecond = 100;
inline constexpr uint32_t kMediaPacketLinesPerSecond = kMediaPacketsPerSecond + kOutsideInputMaxPerSecond;

class ThrottledLine {
 public:
  // The figures every outside-input line uses.
  ThrottledLine();
  ThrottledLine(uint32_t burst, uint32_t every, uint32_t max_per_second);
  ThrottledLine(const ThrottledLine&) = delete;
  ThrottledLine& operator=(const ThrottledLine&) = delete;

  // Counts one event whose line has `level` (nothing when the log level hides it). True when
  // the line is to be written; note() is then what the line ends with:
  // " (N similar lines left out)", or "" when none was.
  bool admit(uint32_t level);
  const char* note() const { return note_; }

 private:
  static constexpr std::size_t kNoteBytes = 64;
  LogThrottle throttle_;
  char note_[kNoteBytes] = {};
};
