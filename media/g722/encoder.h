#pragma once
#include <cstdint>

#include "media/g722/state.h"

namespace zelto::media {

void g722_encoder_reset(G722EncoderState& state);

// One code byte for a sample pair, `first` the earlier sample.
uint8_t g722_encode_pair(G722EncoderState& state, int16_t first, int16_t second);

}  // namespace zelto::media
