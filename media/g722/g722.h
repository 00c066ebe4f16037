#pragma once
// G.722 at 64 kbit/s, one 10 ms frame at a time: 160 samples at 16 kHz ↔ 80 code bytes.
// Samples are 16-bit, or floats carrying 16-bit values (full scale ±32768, not normalised). The
// state blocks are plain structures the caller owns; nothing here allocates.
#include <cstdint>

#include "media/g722/state.h"

namespace zelto::media {

// Results of the operations below.
enum G722Status : int {
  kG722Ok = 0,
  kG722NoEncoderState = 1,
  kG722NoDecoderState = 2,
  kG722NoBuffer = 3,
  kG722BadOptions = 4,
};

int G722_EncoderStateSize();
int G722_DecoderStateSize();

// Reset to mode 1. Any options but 0 are refused and leave the block as it was.
int G722_EncoderInit(G722EncoderState* state, uint32_t options);
int G722_DecoderInit(G722DecoderState* state, uint32_t options);

// Each input float is rounded half away from zero and clamped to 16 bits before coding.
int G722_EncodeFrame(G722EncoderState* state, const float* in, uint8_t* out);
int G722_DecodeFrame(G722DecoderState* state, const uint8_t* in, float* out);

// The same coding on 16-bit samples, without the float conversions; the statuses are those of
// the float operations.
int g722_encode_frame(G722EncoderState* state, const int16_t* in, uint8_t* out);
int g722_decode_frame(G722DecoderState* state, const uint8_t* in, int16_t* out);

// How the frame operations do their work. Every path gives the same bytes and samples; the
// portable one is plain C++, the SIMD one uses the processor's vector unit where it has one. The
// best path this machine offers is in use from the start.
enum class G722Path : int { kPortable = 0, kSimd = 1 };
bool g722_path_available(G722Path path);
// Switches every coder in the process to `path`; false, and nothing changed, if this machine
// lacks it. For tests and benchmarks.
bool g722_use_path(G722Path path);
G722Path g722_path();

}  // namespace zelto::media
