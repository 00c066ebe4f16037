#include "media/g722/decoder.h"

#include <algorithm>

#include "media/g722/band.h"
#include "media/g722/g722.h"
#include "media/g722/qmf.h"

namespace zelto::media {

namespace {

// The lower band's output is rebuilt from all six code bits with the step size before this
// code's adaptation; the predictor itself only ever sees the 4-bit value, as in the encoder.
int32_t decode_low(G722DecoderState& state, int code) {
  G722BandState& band = state.band[kG722Low];
  const G722Prediction prediction = g722_predict(band);
  const int16_t det = band.det;
  const int16_t* out_values = g722_values(state.output_values);
  const uint8_t* out_map = g722_code_map(state.output_code_map);
  int32_t rl = prediction.s + ((out_values[out_map[code]] * det) >> kG722StepShift);
  int16_t dq = g722_inverse(kG722LowBand, g722_values(state.adaptation_values), code, det);
  g722_adapt(kG722LowBand, band, prediction, code, dq);
  return std::clamp(rl, kG722SubBandMin, kG722SubBandMax);
}

// The higher band's value goes to the receive filter without a limit.
int32_t decode_high(G722DecoderState& state, int code) {
  G722BandState& band = state.band[kG722High];
  const G722Prediction prediction = g722_predict(band);
  int16_t dq = g722_inverse(kG722HighBand, kG722HighBand.inverse, code, band.det);
  g722_adapt(kG722HighBand, band, prediction, code, dq);
  return prediction.s + dq;
}

}  // namespace

void g722_decoder_reset(G722DecoderState& state) {
  state = G722DecoderState{};
  g722_band_reset(kG722LowBand, state.band[kG722Low]);
  g722_band_reset(kG722HighBand, state.band[kG722High]);
  state.output_values = G722ValuesRef::kLowOutput6;
  state.output_code_map = G722CodeMapRef::kLowOutput6;
  state.adaptation_values = G722ValuesRef::kLowAdapt4;
  state.mode = kG722Mode64k;
}

void g722_decode_pair(G722DecoderState& state, uint8_t code, int16_t (&out)[2]) {
  G722SubBands bands;
  bands.high = decode_high(state, code >> kG722HighCodeShift);
  bands.low = decode_low(state, code & kG722LowCodeMask);
  g722_qmf_merge(state.qmf, bands, out);
}

int G722_DecoderInit(G722DecoderState* state, uint32_t options) {
  if (state == nullptr) return kG722NoDecoderState;
  if (options != 0) return kG722BadOptions;
  g722_decoder_reset(*state);
  return kG722Ok;
}

}  // namespace zelto::media
