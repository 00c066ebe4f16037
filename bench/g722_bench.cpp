// Encode and decode speed of the G.722 codec beside spandsp's, in one run on the same signal.
// Prints frames per second for each direction (one frame = 10 ms: 160 samples ↔ 80 bytes) and
// each coder's ratio to spandsp.
#include <spandsp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "media/g722/g722.h"
#include "media/playback/g722_glue.h"

using namespace zelto::media;

namespace {

constexpr int kRate = 16000;
constexpr int kSignalFrames = 1000;  // 10 s
constexpr int kPasses = 2;           // over the signal per timed run
constexpr int kRuns = 25;            // best run counts; runs of the coders alternate

using Clock = std::chrono::steady_clock;

std::vector<int16_t> speech_like_signal() {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<int16_t> x(static_cast<std::size_t>(kSignalFrames) * kG722FrameSamples);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double t = static_cast<double>(i) / kRate;
    double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    double v =
        envelope * (6000 * std::sin(2 * std::numbers::pi * 210 * t) + 3000 * std::sin(2 * std::numbers::pi * 1330 * t) +
                    1500 * std::sin(2 * std::numbers::pi * 5100 * t)) +
        800 * noise(rng);
    x[i] = static_cast<int16_t>(std::lround(v));
  }
  return x;
}

volatile unsigned sink;  // keeps the work observable

// One coder's passes over the signal: `encode` codes every frame of the PCM, `decode` decodes
// every frame of the code.
struct Coder {
  const char* name;
  std::function<void()> encode;
  std::function<void()> decode;
  double encode_rate = 0;  // best frames/s
  double decode_rate = 0;
};

// Frames per second of one run of `pass`, which covers kSignalFrames × kPasses frames.
double run_once(const std::function<void()>& pass) {
  auto start = Clock::now();
  for (int p = 0; p < kPasses; ++p) pass();
  std::chrono::duration<double> took = Clock::now() - start;
  return kSignalFrames * kPasses / took.count();
}

const uint8_t* frame_code(const std::vector<uint8_t>& code, int f) {
  return &code[static_cast<std::size_t>(f) * kG722FrameBytes];
}
const int16_t* frame_pcm(const std::vector<int16_t>& pcm, int f) {
  return &pcm[static_cast<std::size_t>(f) * kG722FrameSamples];
}

}  // namespace

int main() {
  const std::vector<int16_t> pcm = speech_like_signal();
  const std::vector<float> pcm_float(pcm.begin(), pcm.end());

  // Every decoder decodes the same code: the reference encoder's output for the signal.
  std::vector<uint8_t> code(static_cast<std::size_t>(kSignalFrames) * kG722FrameBytes);
  {
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    g722_encode(s, code.data(), pcm.data(), static_cast<int>(pcm.size()));
    g722_encode_free(s);
  }

  g722_encode_state_t* ref_enc = g722_encode_init(nullptr, 64000, 0);
  g722_decode_state_t* ref_dec = g722_decode_init(nullptr, 64000, 0);
  G722EncoderState enc;
  G722DecoderState dec;
  G722_EncoderInit(&enc, 0);
  G722_DecoderInit(&dec, 0);
  G722EncoderContext glue_encoder;
  G722DecoderContext glue_decoder;
  glue_encoder.init_PCM_to_G722();
  glue_decoder.init_G722_to_PCM();

  std::vector<Coder> coders;
  coders.push_back({"spandsp",
                    [&] {
                      uint8_t out[kG722FrameBytes];
                      for (int f = 0; f < kSignalFrames; ++f) {
                        g722_encode(ref_enc, out, frame_pcm(pcm, f), kG722FrameSamples);
                        sink = sink + out[0];
                      }
                    },
                    [&] {
                      int16_t out[kG722FrameSamples];
                      for (int f = 0; f < kSignalFrames; ++f) {
                        g722_decode(ref_dec, out, frame_code(code, f), kG722FrameBytes);
                        sink = sink + static_cast<unsigned>(out[0]);
                      }
                    }});
  // The codec's 16-bit frame operations on each path this machine has.
  struct PathRow {
    G722Path path;
    const char* name;
  };
  for (PathRow row :
       {PathRow{G722Path::kPortable, "16-bit frames, portable"}, PathRow{G722Path::kSimd, "16-bit frames, SIMD"}}) {
    if (!g722_path_available(row.path)) {
      std::printf("(%s: not on this machine)\n", row.name);
      continue;
    }
    const G722Path path = row.path;
    coders.push_back({row.name,
                      [&, path] {
                        g722_use_path(path);
                        uint8_t out[kG722FrameBytes];
                        for (int f = 0; f < kSignalFrames; ++f) {
                          g722_encode_frame(&enc, frame_pcm(pcm, f), out);
                          sink = sink + out[0];
                        }
                      },
                      [&, path] {
                        g722_use_path(path);
                        int16_t out[kG722FrameSamples];
                        for (int f = 0; f < kSignalFrames; ++f) {
                          g722_decode_frame(&dec, frame_code(code, f), out);
                          sink = sink + static_cast<unsigned>(out[0]);
                        }
                      }});
  }
  // The glue and the float operations on the path the program runs with.
  const G722Path program_path = g722_path();
  auto on_program_path = [program_path](const std::function<void()>& pass) {
    return [program_path, pass] {
      g722_use_path(program_path);
      pass();
    };
  };
  coders.push_back({"glue (the program's call)", on_program_path([&] {
                      uint8_t out[kG722FrameBytes];
                      for (int f = 0; f < kSignalFrames; ++f) {
                        glue_encoder.PCM_to_G722(frame_pcm(pcm, f), out);
                        sink = sink + out[0];
                      }
                    }),
                    on_program_path([&] {
                      int16_t out[kG722FrameSamples];
                      for (int f = 0; f < kSignalFrames; ++f) {
                        glue_decoder.G722_to_PCM(frame_code(code, f), out);
                        sink = sink + static_cast<unsigned>(out[0]);
                      }
                    })});
  coders.push_back({"float frame API", on_program_path([&] {
                      uint8_t out[kG722FrameBytes];
                      for (int f = 0; f < kSignalFrames; ++f) {
                        G722_EncodeFrame(&enc, &pcm_float[static_cast<std::size_t>(f) * kG722FrameSamples], out);
                        sink = sink + out[0];
                      }
                    }),
                    on_program_path([&] {
                      float out[kG722FrameSamples];
                      for (int f = 0; f < kSignalFrames; ++f) {
                        G722_DecodeFrame(&dec, frame_code(code, f), out);
                        sink = sink + static_cast<unsigned>(out[0]);
                      }
                    })});

  // Alternating the coders spreads the machine's other load over all of them; the best run of
  // each is the one least disturbed.
  for (int run = 0; run < kRuns; ++run) {
    for (Coder& c : coders) {
      c.encode_rate = std::max(c.encode_rate, run_once(c.encode));
      c.decode_rate = std::max(c.decode_rate, run_once(c.decode));
    }
  }
  g722_encode_free(ref_enc);
  g722_decode_free(ref_dec);

  const Coder& reference = coders.front();
  std::printf("G.722, frames of 10 ms (best of %d runs of %d frames); the program runs the %s path\n", kRuns,
              kSignalFrames * kPasses, program_path == G722Path::kSimd ? "SIMD" : "portable");
  std::printf("  %-28s %14s %10s %14s %10s\n", "", "encode/s", "vs spandsp", "decode/s", "vs spandsp");
  for (const Coder& c : coders) {
    std::printf("  %-28s %14.0f %10.2f %14.0f %10.2f\n", c.name, c.encode_rate, c.encode_rate / reference.encode_rate,
                c.decode_rate, c.decode_rate / reference.decode_rate);
  }
  return 0;
}
