#pragma once
// How a frame's filter input is laid out for the frame loops. The filter input of a frame runs
// oldest first: the delay line in front of the frame's values. A pair's window is then the
// contiguous run of kTaps values ending with it, and nothing moves while the frame is coded;
// the delay line is read once before and written once after.
//
// Window position j holds line[kTaps - 1 - j] of the per-pair filters (qmf.cpp).
#include <array>
#include <cstddef>
#include <cstdint>

#include "media/g722/tables.h"

namespace zelto::media {

namespace g722_frame {

inline constexpr int kPairs = kG722FrameBytes;
inline constexpr int kTaps = kG722QmfTaps;
inline constexpr int kSpan = kTaps + kG722FrameSamples;

// The window of pair n starts here: its newest value is the pair's second (transmit) or its
// rl - rh (receive).
constexpr int window_start(int pair) { return 2 * pair + 2; }

// The filter coefficients by window position.
struct FilterWeights {
  std::array<int16_t, kTaps> even{};  // the line's even taps, others 0
  std::array<int16_t, kTaps> odd{};   // the line's odd taps, others 0
  std::array<int16_t, kTaps> sum{};   // even + odd
  std::array<int16_t, kTaps> diff{};  // even - odd
};

constexpr FilterWeights filter_weights() {
  FilterWeights w;
  for (int j = 0; j < kTaps; ++j) {
    const int k = kTaps - 1 - j;
    const int16_t h = kG722Qmf[static_cast<std::size_t>(k)];
    const bool even_tap = k % 2 == 0;
    const auto at = static_cast<std::size_t>(j);
    w.even[at] = even_tap ? h : 0;
    w.odd[at] = even_tap ? 0 : h;
    w.sum[at] = h;
    w.diff[at] = static_cast<int16_t>(even_tap ? h : -h);
  }
  return w;
}

inline constexpr FilterWeights kWeights = filter_weights();

inline void load_history(const int16_t (&line)[kTaps], int16_t* x) {
  for (int k = 0; k < kTaps; ++k) x[kTaps - 1 - k] = line[k];
}

inline void store_history(const int16_t* x, int16_t (&line)[kTaps]) {
  for (int k = 0; k < kTaps; ++k) line[k] = x[kSpan - 1 - k];
}

}  // namespace g722_frame

}  // namespace zelto::media
