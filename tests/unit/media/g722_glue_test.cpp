// The 16-bit PCM glue: its results, its error lines, and that it codes exactly what the codec
// (and spandsp) code.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "common/log.h"
#include "media/playback/g722_glue.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::media;

namespace {

using testing_support::LogCapture;

constexpr int kFrames = 50;

void tone_frame(int frame, int16_t (&pcm)[kG722FrameSamples]) {
  for (int i = 0; i < kG722FrameSamples; ++i) {
    double t = (frame * kG722FrameSamples + i) / 16000.0;
    pcm[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * 1020 * t) +
                                              3000 * std::sin(2 * std::numbers::pi * 6300 * t)));
  }
}

// A silent frame after initialisation begins with code 0xFA.
TEST(G722Glue, SilenceAfterInitStartsWithFA) {
  G722EncoderContext encoder;
  int16_t silence[kG722FrameSamples] = {};
  uint8_t out[kG722FrameBytes] = {};
  ASSERT_EQ(encoder.init_PCM_to_G722(), 0);
  ASSERT_EQ(encoder.PCM_to_G722(silence, out), 80);
  EXPECT_EQ(out[0], 0xFA);
}

// Both directions frame by frame against spandsp, on every path the codec has here; a second
// initialisation of the same contexts starts a new stream from the reset state, as each start of
// the media threads does.
TEST(G722Glue, CodesLikeReferenceAndRestartsOnInit) {
  struct RestorePath {
    G722Path program = g722_path();
    ~RestorePath() { g722_use_path(program); }
  } restore;
  G722EncoderContext encoder;
  G722DecoderContext decoder;
  for (int stream = 0; stream < 4; ++stream) {
    const G722Path path = stream < 2 ? G722Path::kPortable : G722Path::kSimd;
    SCOPED_TRACE(stream);
    if (!g722_use_path(path)) continue;
    ASSERT_EQ(encoder.init_PCM_to_G722(), 0);
    ASSERT_EQ(decoder.init_G722_to_PCM(), 0);
    g722_encode_state_t* ref_enc = g722_encode_init(nullptr, 64000, 0);
    g722_decode_state_t* ref_dec = g722_decode_init(nullptr, 64000, 0);
    for (int f = 0; f < kFrames; ++f) {
      int16_t pcm[kG722FrameSamples];
      tone_frame(f, pcm);
      uint8_t ours[kG722FrameBytes];
      uint8_t theirs[kG722FrameBytes];
      ASSERT_EQ(encoder.PCM_to_G722(pcm, ours), 80);
      g722_encode(ref_enc, theirs, pcm, kG722FrameSamples);
      ASSERT_EQ(0, std::memcmp(ours, theirs, sizeof ours)) << "frame " << f;

      int16_t decoded[kG722FrameSamples];
      int16_t expected[kG722FrameSamples];
      ASSERT_EQ(decoder.G722_to_PCM(ours, decoded), 320);
      g722_decode(ref_dec, expected, theirs, kG722FrameBytes);
      ASSERT_EQ(0, std::memcmp(decoded, expected, sizeof decoded)) << "frame " << f;
    }
    g722_encode_free(ref_enc);
    g722_decode_free(ref_dec);
  }
}

// A context without a state block: the encoder glue still reports 80 bytes, logs the codec's
// status as an error line that names PCM_to_G722, and leaves the output alone.
TEST(G722Glue, EncoderWithoutStateBlockLogsAndLeavesOutput) {
  LogCapture log(ZELTO_DBG_ERR);
  G722EncoderContext context;
  int16_t pcm[kG722FrameSamples] = {};
  uint8_t out[kG722FrameBytes];
  std::memset(out, 0x5A, sizeof out);
  EXPECT_EQ(context.PCM_to_G722(pcm, out), 80);
  for (int n = 0; n < kG722FrameBytes; ++n) ASSERT_EQ(out[n], 0x5A) << n;
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Norvex ERR: (  PCM_to_G722:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("G722_EncodeFrame return status error: 1"), std::string::npos) << lines[0];
}

// The decoder glue writes its line bare (no prefix) whatever the log level, returns 1 and writes
// no samples.
TEST(G722Glue, DecoderWithoutStateBlockWritesBareLine) {
  for (uint32_t level : {ZELTO_DBG_ANY, ZELTO_DBG_INFO}) {
    SCOPED_TRACE(level);
    LogCapture log(level);
    G722DecoderContext context;
    uint8_t code[kG722FrameBytes] = {};
    int16_t pcm[kG722FrameSamples];
    for (auto& s : pcm) s = 0x1234;
    EXPECT_EQ(context.G722_to_PCM(code, pcm), 1);
    for (int i = 0; i < kG722FrameSamples; ++i) ASSERT_EQ(pcm[i], 0x1234) << i;
    EXPECT_EQ(log.text(), "G722_DecodeFrame return status error: 2\n");
  }
}

// Once initialised, the same contexts work and log nothing.
TEST(G722Glue, InitialisedContextsWorkQuietly) {
  LogCapture log(ZELTO_DBG_FULL);
  G722EncoderContext encoder;
  G722DecoderContext decoder;
  EXPECT_EQ(encoder.init_PCM_to_G722(), 0);
  EXPECT_EQ(decoder.init_G722_to_PCM(), 0);
  int16_t pcm[kG722FrameSamples];
  tone_frame(0, pcm);
  uint8_t code[kG722FrameBytes];
  int16_t back[kG722FrameSamples];
  EXPECT_EQ(encoder.PCM_to_G722(pcm, code), 80);
  EXPECT_EQ(decoder.G722_to_PCM(code, back), 320);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
