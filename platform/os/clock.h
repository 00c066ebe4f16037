#pragma once
// Time as the program sees it: Sleep(), tick counts and the time-outs of waits all go through one
// replaceable clock, so that tests can run every 1 s .. 60 s figure of the program at any speed.
//
// The real clock can be scaled for process-level tests by the environment variable
// ZELTO_TIME_SCALE (a factor applied to every sleep, wait time-out and timer due time; default 1).
#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of program time since an arbitrary start (monotonic).
  virtual uint64_t now_ms() = 0;
  // Sleep() for the given program time.
  virtual void sleep_ms(uint32_t ms) = 0;
  // How long, in real nanoseconds, a wait with this program-time time-out may block. A virtual
  // clock returns 0 and advances its own time by the time-out when the wait times out
  // (see expire_wait).
  virtual int64_t real_wait_ns(uint32_t ms) = 0;
  // Called when a wait of `ms` program time has timed out.
  virtual void expire_wait(uint32_t ms) = 0;
};

// The process-wide clock (the real, possibly scaled, clock unless a test installed another).
Clock& clock();
// Installs a clock for a test; nullptr restores the real clock. Not thread-safe against running
// waits: install before starting threads.
void set_clock(Clock* c);

// The real clock with a fixed scale (1.0 = real time).
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double scale);
  uint64_t now_ms() override;
  void sleep_ms(uint32_t ms) override;
  int64_t real_wait_ns(uint32_t ms) override;
  void expire_wait(uint32_t) override {}
  double scale() const { return scale_; }

 private:
  double scale_;
};

// A virtual clock for unit tests: sleeps and timed-out waits return at once and advance time.
// Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 0) : now_(start_ms) {}
  uint64_t now_ms() override;
  void sleep_ms(uint32_t ms) override;
  int64_t real_wait_ns(uint32_t) override { return 0; }
  void expire_wait(uint32_t ms) override;
  void advance(uint64_t ms);
  uint64_t sleeps() const;         // number of sleep_ms calls so far
  uint64_t expired_waits() const;  // number of timed waits that ran out so far

 private:
  std::atomic<uint64_t> now_;
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<uint64_t> expired_waits_{0};
};

// Sleep() through the process clock.
inline void sleep_ms(uint32_t ms) { clock().sleep_ms(ms); }
// GetTickCount64() through the process clock.
inline uint64_t tick_ms() { return clock().now_ms(); }

}  // namespace platform
