#pragma once
// Drift sums of the two 10 ms pacing loops, in microseconds. The soft USB device clears them when
// a stream (re)starts so that the pacing starts from a clean slate.
#include <atomic>
#include <cstdint>

inline std::atomic<int64_t> pb_timer_drift_us{0};
inline std::atomic<int64_t> cp_timer_drift_us{0};
