// Every path of the frame operations against the per-pair steps (g722_encode_pair,
// g722_decode_pair), which state the codec's arithmetic one pair at a time: the same code bytes,
// the same samples and, after every frame, the same state blocks. The signals include overload,
// where spandsp, which saturates, cannot serve as the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "media/g722/decoder.h"
#include "media/g722/encoder.h"
#include "media/g722/g722.h"
#include "media/g722/qmf.h"

using namespace zelto::media;

namespace {

constexpr int kFrames = 200;  // 2 s
constexpr int kSamples = kFrames * kG722FrameSamples;
constexpr int kRate = 16000;

class G722PathAgainstPairSteps : public testing::TestWithParam<G722Path> {
 protected:
  void SetUp() override {
    if (!g722_use_path(GetParam())) GTEST_SKIP() << "path not available here";
  }
  void TearDown() override { g722_use_path(program_path_); }

 private:
  const G722Path program_path_ = g722_path();
};

std::string path_name(const testing::TestParamInfo<G722Path>& info) {
  return info.param == G722Path::kSimd ? "Simd" : "Portable";
}

INSTANTIATE_TEST_SUITE_P(Paths, G722PathAgainstPairSteps, testing::Values(G722Path::kPortable, G722Path::kSimd),
                         path_name);

struct Signal {
  const char* name;
  std::function<int16_t(int n, std::mt19937& rng)> sample;
};

int16_t full_scale(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

const Signal kSignals[] = {
    {"speech-like",
     [](int n, std::mt19937& rng) {
       double t = static_cast<double>(n) / kRate;
       return full_scale(
           (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)) *
               (6000 * std::sin(2 * std::numbers::pi * 210 * t) + 1500 * std::sin(2 * std::numbers::pi * 5100 * t)) +
           static_cast<double>(static_cast<int>(rng() % 1601) - 800));
     }},
    {"full-scale square 1 kHz", [](int n, std::mt19937&) -> int16_t { return (n / 8) % 2 ? 32767 : -32768; }},
    {"square at the Nyquist rate", [](int n, std::mt19937&) -> int16_t { return n % 2 ? 32767 : -32768; }},
    {"uniform 16-bit noise", [](int, std::mt19937& rng) { return static_cast<int16_t>(rng()); }},
    {"full-scale impulses",
     [](int n, std::mt19937&) -> int16_t { return n % 37 == 0   ? 32767
                                                  : n % 37 == 1 ? -32768
                                                                : 0; }},
    {"sweep beyond full scale",
     [](int n, std::mt19937&) {
       double t = static_cast<double>(n) / kRate;
       return full_scale(50000 * std::sin(2 * std::numbers::pi * (50 * t + 1000 * t * t)));
     }},
    {"silence", [](int, std::mt19937&) -> int16_t { return 0; }},
};

std::vector<int16_t> make(const Signal& signal) {
  std::mt19937 rng(11);
  std::vector<int16_t> x(kSamples);
  for (int n = 0; n < kSamples; ++n) x[static_cast<std::size_t>(n)] = signal.sample(n, rng);
  return x;
}

// Codes the whole signal with the per-pair steps.
std::vector<uint8_t> encode_by_pairs(const std::vector<int16_t>& x) {
  G722EncoderState state;
  g722_encoder_reset(state);
  std::vector<uint8_t> code(x.size() / 2);
  for (std::size_t n = 0; n < code.size(); ++n) code[n] = g722_encode_pair(state, x[2 * n], x[2 * n + 1]);
  return code;
}

bool same_encoder_state(const G722EncoderState& a, const G722EncoderState& b) {
  return std::memcmp(a.qmf, b.qmf, sizeof a.qmf) == 0 && std::memcmp(a.band, b.band, sizeof a.band) == 0;
}

bool same_decoder_state(const G722DecoderState& a, const G722DecoderState& b) {
  return std::memcmp(a.qmf, b.qmf, sizeof a.qmf) == 0 && std::memcmp(a.band, b.band, sizeof a.band) == 0;
}

// Both frame operations (16-bit and float) against the pair steps, frame by frame.
TEST_P(G722PathAgainstPairSteps, EncoderCodesAsThePairSteps) {
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    const std::vector<int16_t> x = make(signal);
    G722EncoderState pairs, frames, float_frames;
    g722_encoder_reset(pairs);
    ASSERT_EQ(G722_EncoderInit(&frames, 0), kG722Ok);
    ASSERT_EQ(G722_EncoderInit(&float_frames, 0), kG722Ok);
    for (int f = 0; f < kFrames; ++f) {
      const int16_t* pcm = &x[static_cast<std::size_t>(f) * kG722FrameSamples];
      uint8_t expected[kG722FrameBytes], ours[kG722FrameBytes], ours_float[kG722FrameBytes];
      for (int n = 0; n < kG722FrameBytes; ++n) expected[n] = g722_encode_pair(pairs, pcm[2 * n], pcm[2 * n + 1]);
      float in[kG722FrameSamples];
      for (int i = 0; i < kG722FrameSamples; ++i) in[i] = pcm[i];
      ASSERT_EQ(g722_encode_frame(&frames, pcm, ours), kG722Ok);
      ASSERT_EQ(G722_EncodeFrame(&float_frames, in, ours_float), kG722Ok);
      ASSERT_EQ(0, std::memcmp(ours, expected, sizeof ours)) << "frame " << f;
      ASSERT_EQ(0, std::memcmp(ours_float, expected, sizeof ours)) << "frame " << f;
      ASSERT_TRUE(same_encoder_state(frames, pairs)) << "frame " << f;
      ASSERT_TRUE(same_encoder_state(float_frames, pairs)) << "frame " << f;
    }
  }
}

// Decodes the given code with the frame operations and with the pair steps side by side.
void expect_decodes_as_pair_steps(const std::vector<uint8_t>& code, G722DecoderState start) {
  G722DecoderState pairs = start, frames = start, float_frames = start;
  for (std::size_t f = 0; f < code.size() / kG722FrameBytes; ++f) {
    const uint8_t* in = &code[f * kG722FrameBytes];
    int16_t expected[kG722FrameSamples], ours[kG722FrameSamples];
    float ours_float[kG722FrameSamples];
    for (int n = 0; n < kG722FrameBytes; ++n) {
      int16_t pair[2];
      g722_decode_pair(pairs, in[n], pair);
      expected[2 * n] = pair[0];
      expected[2 * n + 1] = pair[1];
    }
    ASSERT_EQ(g722_decode_frame(&frames, in, ours), kG722Ok);
    ASSERT_EQ(G722_DecodeFrame(&float_frames, in, ours_float), kG722Ok);
    for (int i = 0; i < kG722FrameSamples; ++i) {
      ASSERT_EQ(ours[i], expected[i]) << "frame " << f << " sample " << i;
      ASSERT_EQ(ours_float[i], expected[i]) << "frame " << f << " sample " << i;
    }
    ASSERT_TRUE(same_decoder_state(frames, pairs)) << "frame " << f;
    ASSERT_TRUE(same_decoder_state(float_frames, pairs)) << "frame " << f;
  }
}

G722DecoderState fresh_decoder() {
  G722DecoderState state;
  g722_decoder_reset(state);
  return state;
}

TEST_P(G722PathAgainstPairSteps, DecoderDecodesAsThePairSteps) {
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    expect_decodes_as_pair_steps(encode_by_pairs(make(signal)), fresh_decoder());
  }
  // Every byte value, the four lower codes no encoder sends among them.
  std::mt19937 rng(5);
  std::vector<uint8_t> random_code(static_cast<std::size_t>(kFrames) * kG722FrameBytes);
  for (auto& c : random_code) c = static_cast<uint8_t>(rng());
  SCOPED_TRACE("random bytes");
  expect_decodes_as_pair_steps(random_code, fresh_decoder());
}

// Every decision level of the lower band's quantiser at step sizes across its range, with the
// prediction error on the level and one below it, of either sign (-e - 1 is the magnitude of a
// negative e). The lower predictor is silent after a reset, so the error is the lower sub-band sample; the
// transmit delay line is set so that the first pair of a silent frame gives the wanted one.
TEST_P(G722PathAgainstPairSteps, LowerQuantiserOnEveryLevel) {
  // After a pair enters, line[k] holds what line[k - 2] held: the two largest coefficients
  // (taps 11 and 12) weigh one value, tap 10 the remainder.
  constexpr int kLargeTap = 11;
  const int32_t large = kG722Qmf[kLargeTap] + kG722Qmf[kLargeTap + 1];
  const int32_t small = kG722Qmf[kLargeTap - 1];
  const int16_t silence[kG722FrameSamples] = {};
  auto floor_div = [](int32_t a, int32_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
  // Every few step sizes, and the largest, where a level's product is largest.
  constexpr int kStepStride = 16;
  const int last_step = kG722LowBand.nb_limit >> kG722ScaleIndexShift;
  std::vector<int> steps;
  for (int step = 0; step < last_step; step += kStepStride) steps.push_back(step);
  steps.push_back(last_step);
  for (const int step : steps) {
    const int16_t det = kG722Scale[static_cast<std::size_t>(step + kG722LowBand.scale_offset)];
    for (int i = 0; i < kG722LowBand.level_count; ++i) {
      const int32_t level = (kG722LowBand.levels[i] * det) >> kG722StepShift;
      for (const int32_t e : {level, level - 1, -level - 1, -level}) {
        SCOPED_TRACE(testing::Message() << "det " << det << " level " << i << " e " << e);
        G722EncoderState start;
        g722_encoder_reset(start);
        start.band[kG722Low].nb = static_cast<int16_t>(step << kG722ScaleIndexShift);
        start.band[kG722Low].det = det;
        const int32_t target = e << kG722TxQmfShift;
        const int32_t v = floor_div(target, large);
        const int32_t u = (target - v * large + small - 1) / small;
        start.qmf[kLargeTap - 2] = static_cast<int16_t>(v);
        start.qmf[kLargeTap - 1] = static_cast<int16_t>(v);
        start.qmf[kLargeTap - 3] = static_cast<int16_t>(u);
        G722EncoderState line = start;
        ASSERT_EQ(g722_qmf_split(line.qmf, 0, 0).low, e);

        G722EncoderState pairs = start, frames = start;
        uint8_t expected[kG722FrameBytes], ours[kG722FrameBytes];
        for (int n = 0; n < kG722FrameBytes; ++n) expected[n] = g722_encode_pair(pairs, 0, 0);
        ASSERT_EQ(g722_encode_frame(&frames, silence, ours), kG722Ok);
        ASSERT_EQ(0, std::memcmp(ours, expected, sizeof ours));
        ASSERT_TRUE(same_encoder_state(frames, pairs));
      }
    }
  }
}

// Predictor states at the edges of their 16-bit range (as only overload reaches them), with each
// band's scale factor anywhere in its range: one frame of loud code from each.
TEST_P(G722PathAgainstPairSteps, ExtremePredictorStates) {
  std::mt19937 rng(17);
  const int16_t edges[] = {32767, -32768, 32766, -32767, 0, 1, -1, 16384, -16384};
  auto value = [&]() -> int16_t { return rng() % 2 ? edges[rng() % std::size(edges)] : static_cast<int16_t>(rng()); };
  auto extreme = [&](G722BandState& band, const G722BandTable& table) {
    for (auto& v : band.b) v = value();
    for (auto& v : band.d) v = value();
    band.r1 = value();
    band.r2 = value();
    band.a1 = value();
    band.a2 = value();
    band.p1 = value();
    band.p2 = value();
    band.nb = static_cast<int16_t>(rng() % (table.nb_limit + 1));
    band.det = kG722Scale[static_cast<std::size_t>((band.nb >> kG722ScaleIndexShift) + table.scale_offset)];
  };
  const std::vector<int16_t> loud = make(kSignals[3]);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    G722EncoderState enc_pairs;
    g722_encoder_reset(enc_pairs);
    extreme(enc_pairs.band[kG722Low], kG722LowBand);
    extreme(enc_pairs.band[kG722High], kG722HighBand);
    for (auto& v : enc_pairs.qmf) v = value();
    G722EncoderState enc_frames = enc_pairs;
    uint8_t expected[kG722FrameBytes], ours[kG722FrameBytes];
    for (int n = 0; n < kG722FrameBytes; ++n) expected[n] = g722_encode_pair(enc_pairs, loud[2 * n], loud[2 * n + 1]);
    ASSERT_EQ(g722_encode_frame(&enc_frames, loud.data(), ours), kG722Ok);
    ASSERT_EQ(0, std::memcmp(ours, expected, sizeof ours));
    ASSERT_TRUE(same_encoder_state(enc_frames, enc_pairs));

    G722DecoderState dec = fresh_decoder();
    extreme(dec.band[kG722Low], kG722LowBand);
    extreme(dec.band[kG722High], kG722HighBand);
    for (auto& v : dec.qmf) v = value();
    std::vector<uint8_t> code(kG722FrameBytes);
    for (auto& c : code) c = static_cast<uint8_t>(rng());
    expect_decodes_as_pair_steps(code, dec);
  }
}

// The portable path is everywhere; the one in use from the start is the best this machine has;
// a path it lacks is refused without a change.
TEST(G722Path, Choice) {
  const G722Path program_path = g722_path();
  EXPECT_TRUE(g722_path_available(G722Path::kPortable));
#if defined(__SSE2__)
  EXPECT_TRUE(g722_path_available(G722Path::kSimd));
  EXPECT_EQ(program_path, G722Path::kSimd);
#else
  EXPECT_FALSE(g722_path_available(G722Path::kSimd));
  EXPECT_FALSE(g722_use_path(G722Path::kSimd));
  EXPECT_EQ(g722_path(), G722Path::kPortable);
#endif
  EXPECT_TRUE(g722_use_path(G722Path::kPortable));
  EXPECT_EQ(g722_path(), G722Path::kPortable);
  EXPECT_TRUE(g722_use_path(program_path));
}

}  // namespace
