#include "platform/perf_counter.h"

#include <time.h>

#include "platform/clock.h"

namespace platform {

namespace {
constexpr int64_t kNsPerSecond = 1000000000;
}  // namespace

int64_t perf_counter_frequency() { return kNsPerSecond; }

int64_t perf_counter_ticks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t ns = static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
  // Under a scaled clock a timer due time of t lasts t * scale real time; the counter divides by
  // the same scale so that it reads t again.
  if (auto* scaled = dynamic_cast<ScaledClock*>(&clock()); scaled != nullptr && scaled->scale() != 1.0) {
    return static_cast<int64_t>(static_cast<double>(ns) / scaled->scale());
  }
  return ns;
}

}  // namespace platform
