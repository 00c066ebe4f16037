// The codec's rules at and beyond full scale, where it deliberately differs from a saturating
// coder: 32-bit prediction sums, 16-bit wrap of r1 and p1, an unlimited higher band into the
// receive filter, the limits of the filters, and the float input's rounding and clamping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "media/g722/band.h"
#include "media/g722/decoder.h"
#include "media/g722/encoder.h"
#include "media/g722/g722.h"
#include "media/g722/qmf.h"
#include "media/g722/sample_convert.h"

using namespace zelto::media;

namespace {

constexpr int16_t kFull = 32767;

int sign_of(int16_t h) { return h < 0 ? -1 : 1; }

TEST(G722Overflow, FloatInputRoundsHalfAwayFromZeroAndClamps) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},
      {2.5f, 3},
      {-2.5f, -3},
      {2.49f, 2},
      {-2.49f, -2},
      {0.49999997f, 0},
      {-0.49999997f, 0},
      {0.5f, 1},
      {-0.5f, -1},
      {32767.0f, 32767},
      {32767.4f, 32767},
      {32767.5f, 32767},
      {32768.0f, 32767},
      {40000.0f, 32767},
      {1e30f, 32767},
      {-32768.0f, -32768},
      {-32768.4f, -32768},
      {-32768.5f, -32768},
      {-40000.0f, -32768},
      {-1e30f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(g722_float_to_pcm(c.in), c.out) << c.in;
}

// The frame operation codes exactly the rounded and clamped samples.
TEST(G722Overflow, EncodeFrameCodesTheConvertedSamples) {
  float in[kG722FrameSamples];
  float rounded[kG722FrameSamples];
  for (int i = 0; i < kG722FrameSamples; ++i) {
    // Beyond full scale at the peaks, with fractions of every kind in between.
    float v = static_cast<float>(45000.0 * std::sin(i * 0.37) + (i % 4) * 0.25);
    in[i] = v;
    rounded[i] = static_cast<float>(std::clamp<long>(std::lround(v), -32768, 32767));
  }
  G722EncoderState a;
  G722EncoderState b;
  ASSERT_EQ(G722_EncoderInit(&a, 0), kG722Ok);
  ASSERT_EQ(G722_EncoderInit(&b, 0), kG722Ok);
  uint8_t from_floats[kG722FrameBytes];
  uint8_t from_integers[kG722FrameBytes];
  for (int f = 0; f < 4; ++f) {
    ASSERT_EQ(G722_EncodeFrame(&a, in, from_floats), kG722Ok);
    ASSERT_EQ(G722_EncodeFrame(&b, rounded, from_integers), kG722Ok);
    ASSERT_EQ(0, std::memcmp(from_floats, from_integers, kG722FrameBytes)) << "frame " << f;
  }
}

// Feeds twelve pairs so that the delay line ends as t_k = sign(h_k) × level (the odd half
// negated when asked), the input that drives one sum furthest; gives the last pair's output.
G722SubBands split_worst_case(int16_t level, int odd_sign) {
  int16_t line[kG722QmfTaps] = {};
  G722SubBands x{};
  for (int pair = kG722QmfTaps / 2 - 1; pair >= 0; --pair) {
    int16_t second = static_cast<int16_t>(sign_of(kG722Qmf[2 * pair]) * level);
    int16_t first = static_cast<int16_t>(odd_sign * sign_of(kG722Qmf[2 * pair + 1]) * level);
    x = g722_qmf_split(line, first, second);
  }
  return x;
}

TEST(G722Overflow, TransmitFilterLimitsBothSubBands) {
  struct Case {
    int16_t level;
    int odd_sign;
    int32_t low, high;
  } cases[] = {
      // Unlimited, the loud band would reach about ±25900; the even and odd halves of the
      // filter weigh the same, so the other band is exactly 0.
      {kFull, +1, 16383, 0},
      {-kFull, +1, -16384, 0},
      {kFull, -1, 0, 16383},
      {-kFull, -1, 0, -16384},
  };
  for (const Case& c : cases) {
    G722SubBands x = split_worst_case(c.level, c.odd_sign);
    EXPECT_EQ(x.low, c.low) << c.level << " " << c.odd_sign;
    EXPECT_EQ(x.high, c.high) << c.level << " " << c.odd_sign;
  }
}

TEST(G722Overflow, ReceiveFilterLimitsOutputToSixteenBits) {
  for (int16_t level : {kFull, static_cast<int16_t>(-kFull)}) {
    int16_t line[kG722QmfTaps] = {};
    int16_t out[2] = {};
    // rl - rh = sign(h_even) × level and rl + rh = sign(h_odd) × level.
    for (int pair = kG722QmfTaps / 2 - 1; pair >= 0; --pair) {
      int32_t d = sign_of(kG722Qmf[2 * pair]) * level;
      int32_t s = sign_of(kG722Qmf[2 * pair + 1]) * level;
      g722_qmf_merge(line, {(s + d) / 2, (s - d) / 2}, out);
    }
    int16_t expected = level > 0 ? 32767 : -32768;
    EXPECT_EQ(out[0], expected);
    EXPECT_EQ(out[1], expected);
  }
}

// A band whose zero predictor alone predicts 39998: b0 × d0 >> 14 with b0 = 32767, d0 = 20000.
G722BandState loud_band(const G722BandTable& table) {
  G722BandState band;
  g722_band_reset(table, band);
  band.b[0] = 32767;
  band.d[0] = 20000;
  return band;
}

TEST(G722Overflow, PredictionSumsStayThirtyTwoBit) {
  G722BandState band = loud_band(kG722LowBand);
  band.b[1] = 32767;
  band.d[1] = 20000;
  band.a1 = 16384;  // 0.5 × r1
  band.r1 = 30000;
  G722Prediction p = g722_predict(band);
  EXPECT_EQ(p.sz, 2 * 39998);
  EXPECT_EQ(p.s, 2 * 39998 + 30000);
}

// r1 and p1 keep the low 16 bits: 39998 + 2000 is stored as -23538, and the pole adaptation sees
// that negative value (against p1 = 0 before): a1 moves down, a2 down too.
TEST(G722Overflow, ReconstructionWrapsAndAdaptationSeesTheWrappedSign) {
  G722BandState band = loud_band(kG722LowBand);
  G722Prediction p = g722_predict(band);
  ASSERT_EQ(p.s, 39998);
  g722_adapt(kG722LowBand, band, p, 0x3A, 2000);
  EXPECT_EQ(band.r1, -23538);
  EXPECT_EQ(band.p1, -23538);
  EXPECT_EQ(band.r2, 0);
  EXPECT_EQ(band.p2, 0);
  EXPECT_EQ(band.a1, -192);
  EXPECT_EQ(band.a2, -128);
  EXPECT_EQ(band.d[0], 2000);
  EXPECT_EQ(band.d[1], 20000);
}

// Decoder: the lower band is limited to [-16384, 16383]; the higher band enters the receive
// filter as it comes, and the filter keeps the low 16 bits of rl - rh and rl + rh.
TEST(G722Overflow, DecoderLimitsLowerBandOnlyAndWrapsFilterInput) {
  struct Case {
    const char* what;
    bool loud_low, loud_high;
    uint8_t code;
    int16_t t0, t1;  // rl - rh, rl + rh as stored
  } cases[] = {
      // rl: 39998 limited to 16383; rh 0 (code I_H 3 at det 8 adds 0).
      {"loud lower band", true, false, 0xFD, 16383, 16383},
      // rh: 39998 + 1 (I_H 2 at det 8) = 39999; rl 0 (I_L 61 at det 32 adds 0).
      {"loud higher band", false, true, 0xBD, static_cast<int16_t>(-39999), static_cast<int16_t>(39999)},
      // rl 16383, rh 39999: both stored values wrap.
      {"both loud", true, true, 0xBD, static_cast<int16_t>(16383 - 39999), static_cast<int16_t>(16383 + 39999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    G722DecoderState state;
    ASSERT_EQ(G722_DecoderInit(&state, 0), kG722Ok);
    if (c.loud_low) state.band[kG722Low] = loud_band(kG722LowBand);
    if (c.loud_high) state.band[kG722High] = loud_band(kG722HighBand);
    int16_t out[2];
    g722_decode_pair(state, c.code, out);
    EXPECT_EQ(state.qmf[0], c.t0);
    EXPECT_EQ(state.qmf[1], c.t1);
  }
}

// Whatever the signal does, the decoder's predictors must follow the encoder's exactly (both
// adapt on the same 4-bit and 2-bit values with the same wrap rules); overload included. The
// run also lets the sanitizers look at every product at full scale.
TEST(G722Overflow, DecoderPredictorsTrackEncoderAtFullScale) {
  struct Signal {
    const char* name;
    float (*sample)(int n, std::mt19937& rng);
  } signals[] = {
      {"full-scale square 1 kHz", [](int n, std::mt19937&) { return (n / 8) % 2 ? 32767.0f : -32768.0f; }},
      {"square at the Nyquist rate", [](int n, std::mt19937&) { return n % 2 ? 32767.0f : -32768.0f; }},
      {"noise beyond full scale",
       [](int, std::mt19937& rng) { return static_cast<float>(static_cast<int32_t>(rng() % 120001) - 60000); }},
      {"full-scale impulses",
       [](int n, std::mt19937&) { return n % 37 == 0   ? 32767.0f
                                         : n % 37 == 1 ? -32768.0f
                                                       : 0.0f; }},
  };
  for (const Signal& s : signals) {
    SCOPED_TRACE(s.name);
    std::mt19937 rng(3);
    G722EncoderState enc;
    G722DecoderState dec;
    ASSERT_EQ(G722_EncoderInit(&enc, 0), kG722Ok);
    ASSERT_EQ(G722_DecoderInit(&dec, 0), kG722Ok);
    for (int f = 0; f < 100; ++f) {
      float in[kG722FrameSamples];
      for (int i = 0; i < kG722FrameSamples; ++i) in[i] = s.sample(f * kG722FrameSamples + i, rng);
      uint8_t code[kG722FrameBytes];
      float out[kG722FrameSamples];
      ASSERT_EQ(G722_EncodeFrame(&enc, in, code), kG722Ok);
      ASSERT_EQ(G722_DecodeFrame(&dec, code, out), kG722Ok);
      ASSERT_EQ(0, std::memcmp(&enc.band, &dec.band, sizeof enc.band)) << "frame " << f;
    }
  }
}

}  // namespace
