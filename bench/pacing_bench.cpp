// The playback threads' 10 ms pacing (one-shot relative timer with drift correction) against an
// absolute-deadline loop (clock_nanosleep with TIMER_ABSTIME), run side by side for the same time
// with the same work per tick. For each: mean period, 99th percentile of the deviation of one
// period from 10 ms, and the cumulative drift against a 10 ms clock in ppm.
//
//   pacing_bench [--seconds N] [--work-us W]     (defaults: 600 s, 100 µs of work per tick)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "media/playback/pacing_timer.h"
#include "platform/os/event.h"
#include "platform/os/perf_counter.h"
#include "platform/os/realtime.h"
#include "platform/os/timer.h"

using namespace zelto::media;

namespace {

constexpr int64_t kDefaultSeconds = 600;
constexpr int64_t kDefaultWorkUs = 100;
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kPeriodNs = kPacingPeriodUs * kNsPerUs;
constexpr double kPercentile = 0.99;
constexpr double kPpm = 1e6;

struct Figures {
  double mean_period_us = 0;
  double p99_deviation_us = 0;
  double drift_ppm = 0;
  int64_t ticks = 0;
};

int64_t now_ns() { return platform::perf_counter_ticks() * (1000000000 / platform::perf_counter_frequency()); }

// The tick's own work: the encoder and the send take about this long on the render thread.
void work(int64_t us) {
  const int64_t until = now_ns() + us * kNsPerUs;
  while (now_ns() < until) {
  }
}

// Tick times into figures: periods between consecutive ticks, and the end against a 10 ms clock.
Figures figures(const std::vector<int64_t>& t) {
  Figures f;
  if (t.size() < 2) return f;
  std::vector<double> dev;
  dev.reserve(t.size() - 1);
  for (std::size_t i = 1; i < t.size(); ++i) dev.push_back(std::fabs(static_cast<double>(t[i] - t[i - 1] - kPeriodNs)));
  std::sort(dev.begin(), dev.end());
  const auto periods = static_cast<double>(t.size() - 1);
  const double span = static_cast<double>(t.back() - t.front());
  f.ticks = static_cast<int64_t>(t.size());
  f.mean_period_us = span / periods / kNsPerUs;
  f.p99_deviation_us = dev[static_cast<std::size_t>(kPercentile * static_cast<double>(dev.size() - 1))] / kNsPerUs;
  f.drift_ppm = (span - periods * kPeriodNs) / (periods * kPeriodNs) * kPpm;
  return f;
}

void try_realtime() {
  platform::RealtimeTicket ticket;
  platform::enter_realtime(ticket);
}

// The render thread's cycle: arm, wait, tick, drift step.
std::vector<int64_t> run_pacing(int64_t end_ns, int64_t work_us) {
  try_realtime();
  std::atomic<int64_t> drift{0};
  RealPacingCounter counter;
  PacingTimer pacing(drift, false, counter);
  const std::unique_ptr<platform::WaitableTimer> timer = platform::WaitableTimer::create();
  std::vector<int64_t> ticks;
  if (!timer) return ticks;
  while (now_ns() < end_ns) {
    pacing.arm(*timer);
    platform::wait_one(*timer, platform::kInfinite);
    work(work_us);
    ticks.push_back(now_ns());
    pacing.drift_step();
  }
  return ticks;
}

// Deadlines at start + k × 10 ms.
std::vector<int64_t> run_absolute(int64_t end_ns, int64_t work_us) {
  try_realtime();
  std::vector<int64_t> ticks;
  const int64_t start = platform::perf_counter_ticks();
  const int64_t per_period = platform::perf_counter_frequency() * kPacingPeriodUs / 1000000;
  for (int64_t k = 1; now_ns() < end_ns; ++k) {
    platform::sleep_until_perf_ticks(start + k * per_period);
    work(work_us);
    ticks.push_back(now_ns());
  }
  return ticks;
}

double ratio(double a, double b) { return b == 0 ? 0 : a / b; }

}  // namespace

int main(int argc, char** argv) {
  int64_t seconds = kDefaultSeconds;
  int64_t work_us = kDefaultWorkUs;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--work-us") == 0) work_us = std::atoll(argv[i + 1]);
  }
  std::printf("pacing over %lld s, %lld us of work per tick, both loops side by side\n",
              static_cast<long long>(seconds), static_cast<long long>(work_us));
  const int64_t end_ns = now_ns() + seconds * 1000000000LL;
  std::vector<int64_t> pacing_ticks, absolute_ticks;
  std::thread a([&] { pacing_ticks = run_pacing(end_ns, work_us); });
  std::thread b([&] { absolute_ticks = run_absolute(end_ns, work_us); });
  a.join();
  b.join();
  const Figures p = figures(pacing_ticks), r = figures(absolute_ticks);
  std::printf("%-22s %10s %14s %16s %12s\n", "", "ticks", "mean period us", "p99 |dev| us", "drift ppm");
  std::printf("%-22s %10lld %14.3f %16.1f %12.1f\n", "drift-corrected timer", static_cast<long long>(p.ticks),
              p.mean_period_us, p.p99_deviation_us, p.drift_ppm);
  std::printf("%-22s %10lld %14.3f %16.1f %12.1f\n", "absolute deadline", static_cast<long long>(r.ticks),
              r.mean_period_us, r.p99_deviation_us, r.drift_ppm);
  std::printf("%-22s %10s %14.5f %16.2f %12.2f\n", "ratio (timer/absolute)", "",
              ratio(p.mean_period_us, r.mean_period_us), ratio(p.p99_deviation_us, r.p99_deviation_us),
              ratio(std::fabs(p.drift_ppm), std::fabs(r.drift_ppm)));
  return 0;
}
