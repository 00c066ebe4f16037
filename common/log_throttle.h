#pragma once
// Lines written because of outside input (datagrams from the network segment, the phone's media,
// text on the control link) are under a neighbour's control: however fast that input arrives, the
// log may grow only by a bounded amount. Each such line gets one throttle: the first lines of each
// second are written, then one line per `every` events, and never more than `max_per_second`
// lines in one second of program time. A written line is told how many events were left out
// before it, so nothing goes unaccounted.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zelto::common {

class LogThrottle {
 public:
  // `burst`: lines written freely at the start of each second; `every`: after the burst, one line
  // per this many events; `max_per_second`: the hard bound on lines per second.
  LogThrottle(uint32_t burst, uint32_t every, uint32_t max_per_second);

  // Counts one event. True when its line is to be written; then *skipped (when given) is the
  // number of events left out since the last written line.
  bool admit(uint64_t* skipped = nullptr);

  // Events left out since the last written line.
  uint64_t pending() const;

 private:
  const uint32_t burst_;
  const uint32_t every_;
  const uint32_t max_per_second_;
  mutable std::mutex throttle_lock_;
  uint64_t window_start_ms_ = 0;
  bool window_open_ = false;
  uint32_t lines_in_window_ = 0;
  uint64_t skipped_ = 0;
};

// The figures every outside-input line uses unless its owner has a reason for others: five lines
// freely, then one per hundred events, at most ten lines a second.
inline constexpr uint32_t kOutsideInputBurst = 5;
inline constexpr uint32_t kOutsideInputEvery = 100;
inline constexpr uint32_t kOutsideInputMaxPerSecond = 10;

// One log line about outside input, with its throttle: admit() counts the event (only when the
// log level shows the line at all) and note() is what the written line ends with,
// " (N similar lines left out)" after left-out ones, else "". One object per line and per thread
// that writes it.
class ThrottledLine {
 public:
  // The outside-input figures.
  ThrottledLine();
  ThrottledLine(uint32_t burst, uint32_t every, uint32_t max_per_second);
  ThrottledLine(const ThrottledLine&) = delete;
  ThrottledLine& operator=(const ThrottledLine&) = delete;

  bool admit(uint32_t level);
  // For a program that writes every line it has (no log level): counts the event and says
  // whether its line is written, note() as above.
  bool admit();
  const char* note() const { return note_; }

 private:
  static constexpr std::size_t kNoteBytes = 64;
  LogThrottle throttle_;
  char note_[kNoteBytes] = {};
};

}  // namespace zelto::common
