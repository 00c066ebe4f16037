// Encode+decode speed of the G.722 codec beside spandsp's, in one run on the same signal.
// Prints frames per second (one frame = 10 ms: 160 samples ↔ 80 bytes) and the ratio.
#include <spandsp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "media/g722/g722.h"
#include "media/g722_glue.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSignalFrames = 1000;  // 10 s
constexpr int kPasses = 2;           // over the signal per timed run
constexpr int kRuns = 25;            // best run counts; runs of the three coders alternate

using Clock = std::chrono::steady_clock;

std::vector<int16_t> speech_like_signal() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<int16_t> x(static_cast<std::size_t>(kSignalFrames) * kG722FrameSamples);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    double v = envelope * (6000 * std::sin(2 * std::numbers::pi * 210 * t) +
                           3000 * std::sin(2 * std::numbers::pi * 1330 * t) +
                           1500 * std::sin(2 * std::numbers::pi * 5100 * t)) +
               800 * noise(rng);
    x[i] = static_cast<int16_t>(std::lround(v));
  }
  return x;
}

// Frames per second of one run of `pass`, which covers kSignalFrames × kPasses frames.
template <typename Pass>
double run_once(Pass& pass) {
  auto start = Clock::now();
  for (int p = 0; p < kPasses; ++p) pass();
  std::chrono::duration<double> took = Clock::now() - start;
  return kSignalFrames * kPasses / took.count();
}

volatile unsigned sink;  // keeps the work observable

}  // namespace

int main() {
  const std::vector<int16_t> pcm = speech_like_signal();
  std::vector<float> pcm_float(pcm.begin(), pcm.end());

  G722EncoderState enc;
  G722DecoderState dec;
  G722_EncoderInit(&enc, 0);
  G722_DecoderInit(&dec, 0);
  auto ours_pass = [&] {
    uint8_t code[kG722FrameBytes];
    float out[kG722FrameSamples];
    for (int f = 0; f < kSignalFrames; ++f) {
      G722_EncodeFrame(&enc, &pcm_float[static_cast<std::size_t>(f) * kG722FrameSamples], code);
      G722_DecodeFrame(&dec, code, out);
      sink = sink + static_cast<unsigned>(out[0]);
    }
  };

  init_PCM_to_G722();
  init_G722_to_PCM();
  auto glue_pass = [&] {
    uint8_t code[kG722FrameBytes];
    int16_t out[kG722FrameSamples];
    for (int f = 0; f < kSignalFrames; ++f) {
      PCM_to_G722(&pcm[static_cast<std::size_t>(f) * kG722FrameSamples], code);
      G722_to_PCM(code, out);
      sink = sink + static_cast<unsigned>(out[0]);
    }
  };

  g722_encode_state_t* ref_enc = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* ref_dec = g722_decode_init(nullptr, 64000, 0);
  auto reference_pass = [&] {
    uint8_t code[kG722FrameBytes];
    int16_t out[kG722FrameSamples];
    for (int f = 0; f < kSignalFrames; ++f) {
      g722_encode(ref_enc, code, &pcm[static_cast<std::size_t>(f) * kG722FrameSamples], kG722FrameSamples);
      g722_decode(ref_dec, out, code, kG722FrameBytes);
      sink = sink + static_cast<unsigned>(out[0]);
    }
  };
  // Alternating the coders spreads the machine's other load over all three; the best run of each
  // is the one least disturbed.
  double ours = 0, glue = 0, reference = 0;
  for (int run = 0; run < kRuns; ++run) {
    ours = std::max(ours, run_once(ours_pass));
    glue = std::max(glue, run_once(glue_pass));
    reference = std::max(reference, run_once(reference_pass));
  }
  g722_encode_free(ref_enc);
  g722_decode_free(ref_dec);

  std::printf("G.722 encode+decode, frames of 10 ms (best of %d runs of %d frames)\n", kRuns,
              kSignalFrames * kPasses);
  std::printf("  codec (float frame API): %12.0f frames/s\n", ours);
  std::printf("  glue (16-bit PCM):       %12.0f frames/s\n", glue);
  std::printf("  spandsp:                 %12.0f frames/s\n", reference);
  std::printf("  ratio codec/spandsp:     %12.2f\n", ours / reference);
  std::printf("  ratio glue/spandsp:      %12.2f\n", glue / reference);
  return 0;
}
