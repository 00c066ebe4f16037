#pragma once
// The frame loops of each path, each compiled in its own file (frame_portable.cpp,
// frame_simd.cpp); frame.cpp chooses between them.
#include <cstdint>

#include "media/g722/state.h"

namespace zelto::media {

void g722_encode_frame_portable(G722EncoderState& state, const int16_t* in, uint8_t* out);
void g722_decode_frame_portable(G722DecoderState& state, const uint8_t* in, int16_t* out);

// The vector unit's path, where this build has one (SSE2 on x86).
#if defined(__SSE2__)
inline constexpr bool kG722SimdBuilt = true;
void g722_encode_frame_simd(G722EncoderState& state, const int16_t* in, uint8_t* out);
void g722_decode_frame_simd(G722DecoderState& state, const uint8_t* in, int16_t* out);
#else
inline constexpr bool kG722SimdBuilt = false;
#endif

}  // namespace zelto::media
