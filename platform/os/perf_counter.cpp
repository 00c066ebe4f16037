#include "platform/os/perf_counter.h"

#include <time.h>

#include <cerrno>

#include "platform/os/clock.h"

namespace platform {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// The scale of the process clock when it is a scaled real clock, else 1.
double time_scale() {
  auto* scaled = dynamic_cast<ScaledClock*>(&clock());
  return scaled != nullptr ? scaled->scale() : 1.0;
}

}  // namespace

int64_t perf_counter_frequency() { return kNsPerSecond; }

int64_t perf_counter_ticks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t ns = static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
  // Under a scaled clock a timer due time of t lasts t * scale real time; the counter divides by
  // the same scale so that it reads t again.
  const double scale = time_scale();
  return scale == 1.0 ? ns : static_cast<int64_t>(static_cast<double>(ns) / scale);
}

void sleep_until_perf_ticks(int64_t ticks) {
  const double scale = time_scale();
  const int64_t ns = scale == 1.0 ? ticks : static_cast<int64_t>(static_cast<double>(ticks) * scale);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  deadline.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace platform
