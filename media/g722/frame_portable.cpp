// The frame loops in plain C++, for any processor.
#include <algorithm>

#include "media/g722/frame_loop.h"
#include "media/g722/frame_paths.h"

namespace zelto::media {

namespace {

using namespace g722_frame;

struct Portable {
  // Zero predictor: six coefficients and the six quantised differences they weigh, 16-bit
  // values held widened (each coefficient wrapped to 16 bits as it is adapted) so that no step
  // has to extend them again. Its loops are unrolled in full, which lets the compiler keep the
  // taps in registers and shift the history by renaming rather than through memory.
  struct Zero {
    int32_t b[kG722ZeroTaps];
    int32_t d[kG722ZeroTaps];

    explicit Zero(const G722BandState& s) {
      for (int k = 0; k < kG722ZeroTaps; ++k) {
        b[k] = s.b[k];
        d[k] = s.d[k];
      }
    }
    void store(G722BandState& s) const {
      for (int k = 0; k < kG722ZeroTaps; ++k) {
        s.b[k] = static_cast<int16_t>(b[k]);
        s.d[k] = static_cast<int16_t>(d[k]);
      }
    }

    int32_t predict() const {
      int32_t sz = 0;
#pragma GCC unroll 6
      for (int k = 0; k < kG722ZeroTaps; ++k) sz += (b[k] * d[k]) >> kG722ProductShift;
      return sz;
    }

    // Each coefficient leaks and, unless dq is 0, moves by the gain towards agreement of its
    // difference's sign with dq's; then dq enters the history.
    void adapt(int16_t dq) {
      const int32_t gain = dq != 0 ? kG722ZeroGain : 0;
#pragma GCC unroll 6
      for (int k = 0; k < kG722ZeroTaps; ++k) {
        const int32_t leaked = (b[k] * kG722ZeroLeakMul) >> kG722ZeroLeakShift;
        b[k] = static_cast<int16_t>(leaked + ((d[k] ^ dq) < 0 ? -gain : gain));
      }
#pragma GCC unroll 6
      for (int k = kG722ZeroTaps - 1; k > 0; --k) d[k] = d[k - 1];
      d[0] = dq;
    }
  };

  // The lower band's quantiser index (1-based, as the code tables count): one more than the
  // number of levels at or below the magnitude. The scaled levels never decrease, so the count
  // is found in two rounds of independent comparisons, without a branch: first the last level
  // of each block of kBlock (how many of these are at or below tells the block the count ends
  // in), then the kBlock - 1 levels of that block before its last. Where every block's last is
  // at or below, the second round takes the top kBlock - 1 levels, all above the blocks.
  struct LowQuantiser {
    static constexpr int kBlock = 7;
    static constexpr int kBlocks = 4;
    static constexpr int kLastStart = kG722LowLevels - (kBlock - 1);
    static_assert(kBlocks * kBlock <= kG722LowLevels && kLastStart <= kBlocks * kBlock);

    const int16_t* levels = kG722LowBand.levels;
    int index(int32_t magnitude, int16_t det) const {
      int blocks = 0;
      for (int j = 0; j < kBlocks; ++j) blocks += scaled(levels[kBlock * j + kBlock - 1], det) <= magnitude;
      const int start = std::min(kBlock * blocks, kLastStart);
      int count = start;
      for (int i = 0; i < kBlock - 1; ++i) count += scaled(levels[start + i], det) <= magnitude;
      return 1 + count;
    }
  };

  // Sub-band samples of every pair of the frame from its filter input. The sums run over whole
  // windows with zeros at the other taps' places (kWeights), which the compiler can do in
  // vector registers where there are any.
  static void split(const int16_t* x, int16_t* low, int16_t* high) {
    for (int n = 0; n < kPairs; ++n) {
      const int16_t* w = x + window_start(n);
      int32_t sum = 0, diff = 0;
      for (int j = 0; j < kTaps; ++j) {
        sum += kWeights.sum[static_cast<std::size_t>(j)] * w[j];
        diff += kWeights.diff[static_cast<std::size_t>(j)] * w[j];
      }
      low[n] = limit_sub_band(sum >> kG722TxQmfShift);
      high[n] = limit_sub_band(diff >> kG722TxQmfShift);
    }
  }

  // Output samples of every pair from the receive filter's input.
  static void merge(const int16_t* x, int16_t* out) {
    for (int n = 0; n < kPairs; ++n) {
      const int16_t* w = x + window_start(n);
      int32_t even = 0, odd = 0;
      for (int j = 0; j < kTaps; ++j) {
        even += kWeights.even[static_cast<std::size_t>(j)] * w[j];
        odd += kWeights.odd[static_cast<std::size_t>(j)] * w[j];
      }
      out[2 * n] = static_cast<int16_t>(std::clamp(even >> kG722RxQmfShift, kG722PcmMin, kG722PcmMax));
      out[2 * n + 1] = static_cast<int16_t>(std::clamp(odd >> kG722RxQmfShift, kG722PcmMin, kG722PcmMax));
    }
  }
};

}  // namespace

void g722_encode_frame_portable(G722EncoderState& state, const int16_t* in, uint8_t* out) {
  encode_frame<Portable>(state, in, out);
}

void g722_decode_frame_portable(G722DecoderState& state, const uint8_t* in, int16_t* out) {
  decode_frame<Portable>(state, in, out);
}

}  // namespace zelto::media
