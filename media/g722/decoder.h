#pragma once
#include <cstdint>

#include "media/g722/state.h"

namespace zelto::media {

void g722_decoder_reset(G722DecoderState& state);

// Two output samples, earlier first, for one code byte.
void g722_decode_pair(G722DecoderState& state, uint8_t code, int16_t (&out)[2]);

}  // namespace zelto::media
