#pragma once
// The sub-band ADPCM step, one routine for both bands, driven by the band's table.
//
// Arithmetic: products are 32-bit products of 16-bit values shifted arithmetically; the sums sz,
// sp, s and e stay 32-bit; r1 and p1 keep the low 16 bits of their 32-bit sums (two's
// complement wrap, no saturation). Only signals that overflow 16 bits can tell these apart from
// a saturating coder.
#include <cstdint>

#include "media/g722/state.h"
#include "media/g722/tables.h"

namespace zelto::media {

struct G722Prediction {
  int32_t sz;  // zero-predictor output
  int32_t s;   // full prediction, sz + pole part
};

G722Prediction g722_predict(const G722BandState& band);

// Code for the prediction error `e` at step size `det`.
int g722_quantise(const G722BandTable& table, int32_t e, int16_t det);

// Scaled inverse quantiser value for `code`: (values[code >> entry_shift] × det) >> 15.
int16_t g722_inverse(const G722BandTable& table, const int16_t* values, int code, int16_t det);

// Predictor and scale-factor adaptation after `code` with quantised difference `dq`.
void g722_adapt(const G722BandTable& table, G722BandState& band, const G722Prediction& prediction, int code,
                int16_t dq);

// Zero state with the band's initial step size.
void g722_band_reset(const G722BandTable& table, G722BandState& band);

// Encoder step for sub-band sample `x`: the code sent.
int g722_encode_band(const G722BandTable& table, G722BandState& band, int32_t x);

}  // namespace zelto::media
