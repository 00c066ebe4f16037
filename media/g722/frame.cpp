// The frame operations: argument checks, the float conversions, and the choice of path. The
// coding itself is in the path files (frame_portable.cpp, frame_simd.cpp).
#include <atomic>

#include "media/g722/frame_paths.h"
#include "media/g722/g722.h"
#include "media/g722/sample_convert.h"

namespace zelto::media {

namespace {

// The SIMD path is the default only when it is built in; otherwise the portable path is.
constexpr G722Path kBestPath = kG722SimdBuilt ? G722Path::kSimd : G722Path::kPortable;
// One process-wide choice, read at the start of each frame call. Relaxed ordering means a frame on
// another thread may still use the previous path for a while after a change.
std::atomic<G722Path> active_path{kBestPath};

// Without SSE2 the SIMD branch is not compiled, so every path falls through to the portable code.
void encode_with(G722Path path, G722EncoderState& state, const int16_t* in, uint8_t* out) {
#if defined(__SSE2__)
  if (path == G722Path::kSimd) return g722_encode_frame_simd(state, in, out);
#endif
  (void)path;
  g722_encode_frame_portable(state, in, out);
}

void decode_with(G722Path path, G722DecoderState& state, const uint8_t* in, int16_t* out) {
#if defined(__SSE2__)
  if (path == G722Path::kSimd) return g722_decode_frame_simd(state, in, out);
#endif
  (void)path;
  g722_decode_frame_portable(state, in, out);
}

}  // namespace

// The portable path is always available; the SIMD path only when it is kBestPath.
bool g722_path_available(G722Path path) { return path == G722Path::kPortable || path == kBestPath; }

// An unavailable path returns false and leaves the active path unchanged.
bool g722_use_path(G722Path path) {
  if (!g722_path_available(path)) return false;
  active_path.store(path, std::memory_order_relaxed);
  return true;
}

G722Path g722_path() { return active_path.load(std::memory_order_relaxed); }

int G722_EncoderStateSize() { return kG722EncoderStateBytes; }
int G722_DecoderStateSize() { return kG722DecoderStateBytes; }

int g722_encode_frame(G722EncoderState* state, const int16_t* in, uint8_t* out) {
  if (state == nullptr) return kG722NoEncoderState;
  if (in == nullptr || out == nullptr) return kG722NoBuffer;
  encode_with(g722_path(), *state, in, out);
  return kG722Ok;
}

int g722_decode_frame(G722DecoderState* state, const uint8_t* in, int16_t* out) {
  if (state == nullptr) return kG722NoDecoderState;
  if (in == nullptr || out == nullptr) return kG722NoBuffer;
  decode_with(g722_path(), *state, in, out);
  return kG722Ok;
}

int G722_EncodeFrame(G722EncoderState* state, const float* in, uint8_t* out) {
  if (state == nullptr) return kG722NoEncoderState;
  if (in == nullptr || out == nullptr) return kG722NoBuffer;
  // Reads kG722FrameSamples floats from in, converting each to PCM with g722_float_to_pcm.
  int16_t pcm[kG722FrameSamples];
  for (int i = 0; i < kG722FrameSamples; ++i) pcm[i] = g722_float_to_pcm(in[i]);
  return g722_encode_frame(state, pcm, out);
}

int G722_DecodeFrame(G722DecoderState* state, const uint8_t* in, float* out) {
  if (state == nullptr) return kG722NoDecoderState;
  if (in == nullptr || out == nullptr) return kG722NoBuffer;
  // Decodes into local PCM first, then widens each sample to float with no scaling, so -32768
  // becomes -32768.0f. The result of g722_decode_frame is not checked, since its own checks have
  // already passed here.
  int16_t pcm[kG722FrameSamples];
  g722_decode_frame(state, in, pcm);
  for (int i = 0; i < kG722FrameSamples; ++i) out[i] = static_cast<float>(pcm[i]);
  return kG722Ok;
}

}  // namespace zelto::media
