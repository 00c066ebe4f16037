// The frame loops on SSE2: each band's zero predictor in a vector register, all quantiser
// levels compared at once, and the filters run over the frame four outputs at a time.
#include "media/g722/frame_paths.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

#include "media/g722/frame_loop.h"

namespace zelto::media {

namespace {

using namespace g722_frame;

struct Simd {
  static constexpr int kLaneBits = 16;
  static constexpr int kLanes16 = 8;                // 16-bit lanes in a register
  static constexpr int kSignShift = kLaneBits - 1;  // moves a lane's sign into all its bits

  // Eight 16-bit lanes, the six taps in lanes 0-5. b's lanes 6 and 7 stay 0, so whatever
  // shifts into d's does not count.
  struct Zero {
    __m128i b, d;

    static __m128i taps() { return _mm_setr_epi16(-1, -1, -1, -1, -1, -1, 0, 0); }

    explicit Zero(const G722BandState& s) {
      int16_t lanes[8] = {};
      std::memcpy(lanes, s.b, sizeof s.b);
      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
      std::memcpy(lanes, s.d, sizeof s.d);
      d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
    }
    void store(G722BandState& s) const {
      int16_t lanes[8];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), b);
      std::memcpy(s.b, lanes, sizeof s.b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), d);
      std::memcpy(s.d, lanes, sizeof s.d);
    }

    // Each product is shifted before the sum, so the even and odd lanes are multiplied apart
    // (the other lane of each pair masked to 0) and shifted as 32-bit values.
    int32_t predict() const {
      const __m128i low_lanes = _mm_set1_epi32(0xFFFF);
      const __m128i even = _mm_madd_epi16(b, _mm_and_si128(d, low_lanes));
      const __m128i odd = _mm_madd_epi16(b, _mm_andnot_si128(low_lanes, d));
      __m128i v = _mm_add_epi32(_mm_srai_epi32(even, kG722ProductShift), _mm_srai_epi32(odd, kG722ProductShift));
      v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
      v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
      return _mm_cvtsi128_si32(v);
    }

    void adapt(int16_t dq) {
      // (b × 255) >> 8 from the product's two halves; the result fits 16 bits.
      const __m128i leak_mul = _mm_set1_epi16(static_cast<int16_t>(kG722ZeroLeakMul));
      const __m128i leaked = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(b, leak_mul), kLaneBits - kG722ZeroLeakShift),
                                          _mm_srli_epi16(_mm_mullo_epi16(b, leak_mul), kG722ZeroLeakShift));
      const __m128i dqv = _mm_set1_epi16(dq);
      // -1 where d's sign differs from dq's, else 0; then ∓1, then ∓ the gain.
      const __m128i differ = _mm_srai_epi16(_mm_xor_si128(d, dqv), kSignShift);
      __m128i gain = _mm_slli_epi16(_mm_or_si128(differ, _mm_set1_epi16(1)), kGainShift);
      const __m128i moving = _mm_andnot_si128(_mm_cmpeq_epi16(dqv, _mm_setzero_si128()), taps());
      gain = _mm_and_si128(gain, moving);
      b = _mm_add_epi16(leaked, gain);
      d = _mm_insert_epi16(_mm_slli_si128(d, 2), dq, 0);
    }
    static constexpr int kGainShift = 7;
    static_assert(kG722ZeroGain == 1 << kGainShift);
  };

  // All 29 scaled levels at once: level × 2det >> 16 (unsigned: det <= 16384) equals
  // level × det >> 15. The index is one more than the lanes before the first level above the
  // magnitude; the three lanes past the levels count as above.
  struct LowQuantiser {
    static constexpr int kVectors = 4;
    static_assert(kVectors * kLanes16 >= kG722LowLevels && (kVectors - 1) * kLanes16 < kG722LowLevels);
    __m128i levels[kVectors];
    unsigned padding;  // a bit for each lane past the levels

    LowQuantiser() : padding(~((1u << kG722LowLevels) - 1u)) {
      uint16_t lanes[kVectors * kLanes16] = {};
      for (int i = 0; i < kG722LowLevels; ++i) lanes[i] = static_cast<uint16_t>(kG722LowBand.levels[i]);
      for (int q = 0; q < kVectors; ++q)
        levels[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes + kLanes16 * q));
    }

    int index(int32_t magnitude, int16_t det) const {
      const __m128i step = _mm_set1_epi16(static_cast<int16_t>(det * 2));
      const __m128i m = _mm_set1_epi16(static_cast<int16_t>(magnitude));
      const __m128i above0 = _mm_cmpgt_epi16(_mm_mulhi_epu16(levels[0], step), m);
      const __m128i above1 = _mm_cmpgt_epi16(_mm_mulhi_epu16(levels[1], step), m);
      const __m128i above2 = _mm_cmpgt_epi16(_mm_mulhi_epu16(levels[2], step), m);
      const __m128i above3 = _mm_cmpgt_epi16(_mm_mulhi_epu16(levels[3], step), m);
      const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(above0, above1))) |
                             static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(above2, above3))) << 16;
      return 1 + __builtin_ctz(above | padding);
    }
  };

  // Four pairs at a time: lane q of a load at x + 2(n + 1 + i) holds window positions 2i and
  // 2i+1 of pair n + q, which madd weighs with the broadcast weight pair i.
  static __m128i weight_pair(const std::array<int16_t, kTaps>& w, int i) {
    const auto lo = static_cast<uint16_t>(w[static_cast<std::size_t>(2 * i)]);
    const auto hi = static_cast<uint16_t>(w[static_cast<std::size_t>(2 * i + 1)]);
    return _mm_set1_epi32(static_cast<int32_t>(lo | static_cast<uint32_t>(hi) << kLaneBits));
  }
  static constexpr int kWeightPairs = kTaps / 2;
  static constexpr int kPairLanes = 4;  // 32-bit lanes in a register, one pair's sum each

  static void split(const int16_t* x, int16_t* low, int16_t* high) {
    __m128i sum_w[kWeightPairs], diff_w[kWeightPairs];
    for (int i = 0; i < kWeightPairs; ++i) {
      sum_w[i] = weight_pair(kWeights.sum, i);
      diff_w[i] = weight_pair(kWeights.diff, i);
    }
    const __m128i lo_limit = _mm_set1_epi16(static_cast<int16_t>(kG722SubBandMin));
    const __m128i hi_limit = _mm_set1_epi16(static_cast<int16_t>(kG722SubBandMax));
    for (int n = 0; n < kPairs; n += 2 * kPairLanes) {
      __m128i sums[2], diffs[2];
      for (int half = 0; half < 2; ++half) {
        const int16_t* base = x + window_start(n + half * kPairLanes);
        __m128i s = _mm_setzero_si128(), d = _mm_setzero_si128();
        for (int i = 0; i < kWeightPairs; ++i) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * i));
          s = _mm_add_epi32(s, _mm_madd_epi16(v, sum_w[i]));
          d = _mm_add_epi32(d, _mm_madd_epi16(v, diff_w[i]));
        }
        sums[half] = _mm_srai_epi32(s, kG722TxQmfShift);
        diffs[half] = _mm_srai_epi32(d, kG722TxQmfShift);
      }
      // Saturating to 16 bits first does not change what the sub-band limits then give.
      const __m128i l = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(sums[0], sums[1]), lo_limit), hi_limit);
      const __m128i h = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(diffs[0], diffs[1]), lo_limit), hi_limit);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(low + n), l);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(high + n), h);
    }
  }

  static void merge(const int16_t* x, int16_t* out) {
    __m128i even_w[kWeightPairs], odd_w[kWeightPairs];
    for (int i = 0; i < kWeightPairs; ++i) {
      even_w[i] = weight_pair(kWeights.even, i);
      odd_w[i] = weight_pair(kWeights.odd, i);
    }
    for (int n = 0; n < kPairs; n += kPairLanes) {
      const int16_t* base = x + window_start(n);
      __m128i e = _mm_setzero_si128(), o = _mm_setzero_si128();
      for (int i = 0; i < kWeightPairs; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * i));
        e = _mm_add_epi32(e, _mm_madd_epi16(v, even_w[i]));
        o = _mm_add_epi32(o, _mm_madd_epi16(v, odd_w[i]));
      }
      e = _mm_srai_epi32(e, kG722RxQmfShift);
      o = _mm_srai_epi32(o, kG722RxQmfShift);
      // Interleaved earlier-first and saturated to 16 bits, which is the output's limit.
      const __m128i samples = _mm_packs_epi32(_mm_unpacklo_epi32(e, o), _mm_unpackhi_epi32(e, o));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n), samples);
    }
  }
};

static_assert(kPairs % (2 * Simd::kPairLanes) == 0);

}  // namespace

void g722_encode_frame_simd(G722EncoderState& state, const int16_t* in, uint8_t* out) {
  encode_frame<Simd>(state, in, out);
}

void g722_decode_frame_simd(G722DecoderState& state, const uint8_t* in, int16_t* out) {
  decode_frame<Simd>(state, in, out);
}

}  // namespace zelto::media

#endif  // __SSE2__
