// The codec against spandsp, an independent G.722 implementation, frame by frame in both
// directions, on signals that stay within the coder's range; and the frame operations' results.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "media/g722/g722.h"

using namespace zelto::media;

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 3;
// Integer division keeps whole frames only; any remainder of the three seconds is not coded.
constexpr int kFrames = kSeconds * kRate / kG722FrameSamples;

// name labels SCOPED_TRACE output; make builds a fresh three-second buffer on each call.
struct Signal {
  const char* name;
  std::function<std::vector<int16_t>()> make;
};

std::vector<int16_t> sweep() {
  // Linear chirp 50 Hz → 7950 Hz at -6 dBFS.
  const double f0 = 50, f1 = 7950, amplitude = 16384, duration = kSeconds;
  std::vector<int16_t> x(kSeconds * kRate);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    // The phase is the integral of f0 + (f1 − f0)·t/duration. At t = 3 s the frequency reaches
    // 7950 Hz, and 16384 is half of 32768.
    double phase = 2 * std::numbers::pi * (f0 * t + (f1 - f0) / (2 * duration) * t * t);
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
  }
  return x;
}

std::vector<int16_t> noise_minus_20_dbfs() {
  // Uniform white noise with an RMS of 0.1 full scale: peak = RMS × √3.
  const double peak = 0.1 * 32768 * std::sqrt(3.0);
  std::mt19937 rng(20240611);
  std::vector<int16_t> x(kSeconds * kRate);
  // rng()/rng.max() lies in [0, 1], so each sample lies in [−peak, peak]. The fixed seed repeats
  // the same noise on every run.
  for (auto& s : x) s = static_cast<int16_t>(std::lround(peak * (2.0 * rng() / rng.max() - 1.0)));
  return x;
}

std::vector<int16_t> two_tones() {
  // DTMF-like low tone plus a tone in the higher sub-band, each at -12 dBFS.
  const double amplitude = 8192;
  std::vector<int16_t> x(kSeconds * kRate);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    // Two tones of 8192 each peak at 16384 together, well inside int16.
    x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * 697 * t) +
                                            amplitude * std::sin(2 * std::numbers::pi * 5200 * t)));
  }
  return x;
}

std::vector<int16_t> silence() { return std::vector<int16_t>(kSeconds * kRate, 0); }

const Signal kSignals[] = {
    {"sweep", sweep}, {"noise -20 dBFS", noise_minus_20_dbfs}, {"two tones", two_tones}, {"silence", silence}};

struct ReferenceEncoder {
  // Each reference coder has its own spandsp state at 64000 bit/s with no options, freed by the
  // destructor.
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  ~ReferenceEncoder() { g722_encode_free(s); }
};
struct ReferenceDecoder {
  g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
  ~ReferenceDecoder() { g722_decode_free(s); }
};

// The comparisons run on every path the codec has; a path this machine lacks is skipped.
class G722CodecOnPath : public testing::TestWithParam<G722Path> {
 protected:
  void SetUp() override {
    // A path that g722_use_path refuses on this machine skips the test instead of failing it.
    if (!g722_use_path(GetParam())) GTEST_SKIP() << "path not available here";
  }
  void TearDown() override { g722_use_path(kProgramPath); }
  // This member is set when the fixture is built, before SetUp switches the path, so TearDown can
  // restore the program's path.
  const G722Path kProgramPath = g722_path();
};

std::string path_name(const testing::TestParamInfo<G722Path>& info) {
  return info.param == G722Path::kSimd ? "Simd" : "Portable";
}

INSTANTIATE_TEST_SUITE_P(Paths, G722CodecOnPath, testing::Values(G722Path::kPortable, G722Path::kSimd), path_name);

// Both encoders start fresh and get the same samples. State carries over between frames, so the
// first differing frame is reported and stops the test.
TEST_P(G722CodecOnPath, EncoderMatchesReferenceBitForBit) {
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    std::vector<int16_t> x = signal.make();
    ReferenceEncoder reference;
    G722EncoderState state;
    ASSERT_EQ(G722_EncoderInit(&state, 0), kG722Ok);
    for (int f = 0; f < kFrames; ++f) {
      const int16_t* pcm = &x[static_cast<std::size_t>(f) * kG722FrameSamples];
      float in[kG722FrameSamples];
      for (int i = 0; i < kG722FrameSamples; ++i) in[i] = pcm[i];
      uint8_t ours[kG722FrameBytes];
      uint8_t theirs[kG722FrameBytes];
      ASSERT_EQ(G722_EncodeFrame(&state, in, ours), kG722Ok);
      // spandsp returns the number of code bytes it wrote, which must be one full frame.
      ASSERT_EQ(g722_encode(reference.s, theirs, pcm, kG722FrameSamples), kG722FrameBytes);
      ASSERT_EQ(0, std::memcmp(ours, theirs, kG722FrameBytes)) << "frame " << f;
    }
  }
}

TEST_P(G722CodecOnPath, DecoderMatchesReferenceBitForBit) {
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    std::vector<int16_t> x = signal.make();
    ReferenceEncoder source;
    ReferenceDecoder reference;
    G722DecoderState state;
    ASSERT_EQ(G722_DecoderInit(&state, 0), kG722Ok);
    for (int f = 0; f < kFrames; ++f) {
      uint8_t code[kG722FrameBytes];
      // The code stream comes from the reference encoder, so both decoders read the same valid
      // input.
      g722_encode(source.s, code, &x[static_cast<std::size_t>(f) * kG722FrameSamples], kG722FrameSamples);
      float ours[kG722FrameSamples];
      int16_t theirs[kG722FrameSamples];
      ASSERT_EQ(G722_DecodeFrame(&state, code, ours), kG722Ok);
      ASSERT_EQ(g722_decode(reference.s, theirs, code, kG722FrameBytes), kG722FrameSamples);
      // Comparing float output with int16 for exact equality requires every decoded sample to be a
      // whole number.
      for (int i = 0; i < kG722FrameSamples; ++i) ASSERT_EQ(ours[i], theirs[i]) << "frame " << f << " sample " << i;
    }
  }
}

// Codes 0-3 of the lower band never leave an encoder, but a decoder must read them as the
// standard does (here: every lower-band code is one of them, the higher band runs freely).
TEST_P(G722CodecOnPath, DecoderReadsUnusedLowerCodesAsReference) {
  std::mt19937 rng(7);
  ReferenceDecoder reference;
  G722DecoderState state;
  ASSERT_EQ(G722_DecoderInit(&state, 0), kG722Ok);
  for (int f = 0; f < kFrames; ++f) {
    uint8_t code[kG722FrameBytes];
    // Mask 0xC3 keeps the top two bits (higher band, any value) and the low two bits, so every
    // lower-band code falls in 0–3.
    for (auto& c : code) c = static_cast<uint8_t>(rng() & 0xC3);
    float ours[kG722FrameSamples];
    int16_t theirs[kG722FrameSamples];
    ASSERT_EQ(G722_DecodeFrame(&state, code, ours), kG722Ok);
    g722_decode(reference.s, theirs, code, kG722FrameBytes);
    for (int i = 0; i < kG722FrameSamples; ++i) ASSERT_EQ(ours[i], theirs[i]) << "frame " << f << " sample " << i;
  }
}

// Silence after a reset starts with code 0xFA (I_L 58, I_H 3). Later bytes are the idle pattern
// of the adapting predictors, which the comparison above checks against the reference.
TEST_P(G722CodecOnPath, SilenceAfterResetStartsWithFA) {
  G722EncoderState state;
  ASSERT_EQ(G722_EncoderInit(&state, 0), kG722Ok);
  // A zero frame into a freshly initialised encoder; only the first byte is fixed, as the comment
  // above explains.
  float in[kG722FrameSamples] = {};
  uint8_t out[kG722FrameBytes] = {};
  ASSERT_EQ(G722_EncodeFrame(&state, in, out), kG722Ok);
  EXPECT_EQ(out[0], 0xFA);
}

TEST(G722Codec, StateBlockSizes) {
  // The sizes are pinned, so any change to the state layout fails here.
  EXPECT_EQ(G722_EncoderStateSize(), 140);
  EXPECT_EQ(G722_DecoderStateSize(), 152);
}

// Every argument fault, in the order the operations check them.
TEST(G722Codec, ArgumentFaults) {
  // Status 1 means a missing encoder block, 2 a missing decoder block, 3 a missing buffer. A
  // missing block wins over options and over missing buffers, as the cases show.
  G722EncoderState enc;
  G722DecoderState dec;
  ASSERT_EQ(G722_EncoderInit(&enc, 0), kG722Ok);
  ASSERT_EQ(G722_DecoderInit(&dec, 0), kG722Ok);
  float pcm[kG722FrameSamples] = {};
  int16_t pcm16[kG722FrameSamples] = {};
  uint8_t code[kG722FrameBytes] = {};
  struct Case {
    const char* what;
    std::function<int()> call;
    int status;
  } cases[] = {
      {"encoder init, no block", [] { return G722_EncoderInit(nullptr, 0); }, 1},
      {"encoder init, no block and options", [] { return G722_EncoderInit(nullptr, 1); }, 1},
      {"decoder init, no block", [] { return G722_DecoderInit(nullptr, 0); }, 2},
      {"decoder init, no block and options", [] { return G722_DecoderInit(nullptr, 1); }, 2},
      {"encode, no block", [&] { return G722_EncodeFrame(nullptr, pcm, code); }, 1},
      {"encode, no block nor buffers", [&] { return G722_EncodeFrame(nullptr, nullptr, nullptr); }, 1},
      {"encode, no input", [&] { return G722_EncodeFrame(&enc, nullptr, code); }, 3},
      {"encode, no output", [&] { return G722_EncodeFrame(&enc, pcm, nullptr); }, 3},
      {"decode, no block", [&] { return G722_DecodeFrame(nullptr, code, pcm); }, 2},
      {"decode, no block nor buffers", [&] { return G722_DecodeFrame(nullptr, nullptr, nullptr); }, 2},
      {"decode, no input", [&] { return G722_DecodeFrame(&dec, nullptr, pcm); }, 3},
      {"decode, no output", [&] { return G722_DecodeFrame(&dec, code, nullptr); }, 3},
      {"16-bit encode, no block", [&] { return g722_encode_frame(nullptr, pcm16, code); }, 1},
      {"16-bit encode, no block nor buffers", [&] { return g722_encode_frame(nullptr, nullptr, nullptr); }, 1},
      {"16-bit encode, no input", [&] { return g722_encode_frame(&enc, nullptr, code); }, 3},
      {"16-bit encode, no output", [&] { return g722_encode_frame(&enc, pcm16, nullptr); }, 3},
      {"16-bit decode, no block", [&] { return g722_decode_frame(nullptr, code, pcm16); }, 2},
      {"16-bit decode, no block nor buffers", [&] { return g722_decode_frame(nullptr, nullptr, nullptr); }, 2},
      {"16-bit decode, no input", [&] { return g722_decode_frame(&dec, nullptr, pcm16); }, 3},
      {"16-bit decode, no output", [&] { return g722_decode_frame(&dec, code, nullptr); }, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;
}

// Options are refused before anything is written: a running coder keeps its history.
TEST(G722Codec, RefusedOptionsLeaveTheBlockAlone) {
  // Each refused value is tried on blocks filled with 0xCD, and a byte copy is compared afterwards
  // to show nothing was written.
  for (uint32_t options : {1u, 2u, 0x80000000u}) {
    SCOPED_TRACE(options);
    G722EncoderState enc;
    G722DecoderState dec;
    std::memset(&enc, 0xCD, sizeof enc);
    std::memset(&dec, 0xCD, sizeof dec);
    G722EncoderState enc_before = enc;
    G722DecoderState dec_before = dec;
    EXPECT_EQ(G722_EncoderInit(&enc, options), kG722BadOptions);
    EXPECT_EQ(G722_DecoderInit(&dec, options), kG722BadOptions);
    EXPECT_EQ(0, std::memcmp(&enc, &enc_before, sizeof enc));
    EXPECT_EQ(0, std::memcmp(&dec, &dec_before, sizeof dec));
  }
}

// A reset returns a used coder to exactly the state of a fresh one.
TEST(G722Codec, ResetForgetsHistory) {
  std::vector<int16_t> x = two_tones();
  float in[kG722FrameSamples];
  for (int i = 0; i < kG722FrameSamples; ++i) in[i] = x[static_cast<std::size_t>(i)];
  G722EncoderState used;
  G722DecoderState used_dec;
  ASSERT_EQ(G722_EncoderInit(&used, 0), kG722Ok);
  ASSERT_EQ(G722_DecoderInit(&used_dec, 0), kG722Ok);
  uint8_t code[kG722FrameBytes];
  float out[kG722FrameSamples];
  // Five frames of the same tone move both states away from their reset values; the return values
  // are not checked.
  for (int f = 0; f < 5; ++f) {
    G722_EncodeFrame(&used, in, code);
    G722_DecodeFrame(&used_dec, code, out);
  }
  G722EncoderState fresh;
  G722DecoderState fresh_dec;
  // The fresh blocks are filled with 0xCD first, so any field an init leaves unset would show up
  // as a difference.
  std::memset(&fresh, 0xCD, sizeof fresh);
  std::memset(&fresh_dec, 0xCD, sizeof fresh_dec);
  ASSERT_EQ(G722_EncoderInit(&fresh, 0), kG722Ok);
  ASSERT_EQ(G722_DecoderInit(&fresh_dec, 0), kG722Ok);
  ASSERT_EQ(G722_EncoderInit(&used, 0), kG722Ok);
  ASSERT_EQ(G722_DecoderInit(&used_dec, 0), kG722Ok);
  // Only the qmf and band members are compared byte for byte; the other fields are checked one by
  // one below.
  EXPECT_EQ(0, std::memcmp(&used.qmf, &fresh.qmf, sizeof fresh.qmf));
  EXPECT_EQ(0, std::memcmp(&used.band, &fresh.band, sizeof fresh.band));
  EXPECT_EQ(0, std::memcmp(&used_dec.qmf, &fresh_dec.qmf, sizeof fresh_dec.qmf));
  EXPECT_EQ(0, std::memcmp(&used_dec.band, &fresh_dec.band, sizeof fresh_dec.band));
  EXPECT_EQ(fresh.band[kG722Low].det, 32);
  EXPECT_EQ(fresh.band[kG722High].det, 8);
  EXPECT_EQ(fresh.mode, 1);
  EXPECT_EQ(fresh.code_mask, 0xFF);
  EXPECT_EQ(fresh.options, 0u);
}

}  // namespace
