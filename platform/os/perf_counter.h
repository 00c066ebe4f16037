#pragma once
// The performance counter (QueryPerformanceCounter / QueryPerformanceFrequency): a monotonic tick
// count for measuring short intervals. Ticks run in program time, like the waitable timers, so
// that a scaled clock (ZELTO_TIME_SCALE) scales the measurements with the waits they measure.
#include <cstdint>

namespace platform {

// Ticks per second of perf_counter_ticks().
int64_t perf_counter_frequency();
// The counter now.
int64_t perf_counter_ticks();
// Blocks until the counter reaches `ticks` (an absolute deadline, so that a series of deadlines
// never accumulates the lateness of each wake-up); returns at once for a deadline passed.
void sleep_until_perf_ticks(int64_t ticks);

}  // namespace platform
