#include "platform/os/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {

constexpr double kDefaultScale = 1.0;
constexpr double kNsPerMs = 1e6;
// Keeps scaled figures inside int64 even for absurd scales.
constexpr double kMaxNs = 9.0e18;

// A factor that is missing, unreadable, not finite or not positive leaves time unscaled: a
// typo in a test's environment must not stop the program's clock.
double scale_from_env() {
  const char* text = std::getenv("ZELTO_TIME_SCALE");
  if (text == nullptr || *text == '\0') return kDefaultScale;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0) return kDefaultScale;
  return value;
}

int64_t scaled_ns(uint32_t ms, double scale) {
  double ns = static_cast<double>(ms) * kNsPerMs * scale;
  return ns >= kMaxNs ? static_cast<int64_t>(kMaxNs) : static_cast<int64_t>(ns);
}

// Never destroyed: detached threads may still sleep through it while the process exits.
ScaledClock& real_clock() {
  static ScaledClock* real = new ScaledClock(scale_from_env());
  return *real;
}

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c != nullptr ? *c : real_clock();
}

void set_clock(Clock* c) { installed.store(c, std::memory_order_release); }

ScaledClock::ScaledClock(double scale) : scale_(scale > 0.0 ? scale : kDefaultScale) {}

// Counts from the monotonic clock's origin (the boot), as a tick count does; program time runs
// 1/scale as fast as real time.
uint64_t ScaledClock::now_ms() {
  auto real = std::chrono::steady_clock::now().time_since_epoch();
  double ms = std::chrono::duration<double, std::milli>(real).count() / scale_;
  return static_cast<uint64_t>(ms);
}

void ScaledClock::sleep_ms(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::nanoseconds(scaled_ns(ms, scale_)));
}

int64_t ScaledClock::real_wait_ns(uint32_t ms) { return scaled_ns(ms, scale_); }

uint64_t ManualClock::now_ms() { return now_.load(std::memory_order_acquire); }

void ManualClock::sleep_ms(uint32_t ms) {
  sleeps_.fetch_add(1, std::memory_order_acq_rel);
  advance(ms);
}

void ManualClock::expire_wait(uint32_t ms) {
  expired_waits_.fetch_add(1, std::memory_order_acq_rel);
  advance(ms);
}

void ManualClock::advance(uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }

uint64_t ManualClock::sleeps() const { return sleeps_.load(std::memory_order_acquire); }

uint64_t ManualClock::expired_waits() const { return expired_waits_.load(std::memory_order_acquire); }

}  // namespace platform
