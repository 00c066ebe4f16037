#pragma once
// The codec's state blocks. Their layout is fixed (no pointers, 16-bit history), so a block is
// the same size on every build and can be kept inline in whatever owns it.
#include <cstdint>

#include "media/g722/tables.h"

namespace zelto::media {

// Adaptive predictor and scale factor of one sub-band. All fields are 16-bit; a reset clears them
// except `det`, which starts at the band's smallest step.
struct G722BandState {
  int16_t d[kG722ZeroTaps];  // quantised difference signals, d[0] the newest
  int16_t spare;
  int16_t b[kG722ZeroTaps];  // zero-predictor coefficients, b[k] goes with d[k]
  int16_t r1, r2;            // last two reconstructed signals
  int16_t a1, a2;            // pole-predictor coefficients
  int16_t p1, p2;            // last two partial reconstructed signals
  int16_t nb;                // logarithmic scale factor
  int16_t det;               // scale factor
};

enum G722Band : int { kG722Low = 0, kG722High = 1, kG722BandCount = 2 };

struct G722EncoderState {
  int16_t qmf[kG722QmfTaps];  // transmit delay line, newest first
  G722BandState band[kG722BandCount];
  uint8_t mode;
  uint8_t code_mask;
  uint32_t options;
};

struct G722DecoderState {
  int16_t qmf[kG722QmfTaps];  // receive delay line, newest first
  G722BandState band[kG722BandCount];
  // The mode's lower-band tables: what the output is rebuilt from, and what the predictor adapts
  // with. Held as handles rather than pointers to keep the block's layout fixed.
  G722ValuesRef output_values;
  G722CodeMapRef output_code_map;
  G722ValuesRef adaptation_values;
  uint8_t mode;
  uint32_t options;
};

static_assert(sizeof(G722BandState) == 42);
static_assert(sizeof(G722EncoderState) == kG722EncoderStateBytes);
static_assert(sizeof(G722DecoderState) == kG722DecoderStateBytes);

}  // namespace zelto::media
