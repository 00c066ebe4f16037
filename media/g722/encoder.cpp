/*
 * Codes a sample pair: the QMF splits it into low and high sub-band values, each band step codes
 * its value, and the high code is packed above kG722HighCodeShift before the mode's code mask is
 * applied. G722_EncoderInit rejects a null state or any nonzero options before resetting.
 */
#include "media/g722/encoder.h"

#include "media/g722/band.h"
#include "media/g722/g722.h"
#include "media/g722/qmf.h"

namespace zelto::media {

void g722_encoder_reset(G722EncoderState& state) {
  state = G722EncoderState{};
  g722_band_reset(kG722LowBand, state.band[kG722Low]);
  g722_band_reset(kG722HighBand, state.band[kG722High]);
  state.mode = kG722Mode64k;
  state.code_mask = kG722CodeMask64k;
}

uint8_t g722_encode_pair(G722EncoderState& state, int16_t first, int16_t second) {
  G722SubBands x = g722_qmf_split(state.qmf, first, second);
  int il = g722_encode_band(kG722LowBand, state.band[kG722Low], x.low);
  int ih = g722_encode_band(kG722HighBand, state.band[kG722High], x.high);
  // The low code takes the bits below the shift.
  return static_cast<uint8_t>((il | (ih << kG722HighCodeShift)) & state.code_mask);
}

int G722_EncoderInit(G722EncoderState* state, uint32_t options) {
  if (state == nullptr) return kG722NoEncoderState;
  if (options != 0) return kG722BadOptions;
  g722_encoder_reset(*state);
  return kG722Ok;
}

}  // namespace zelto::media
