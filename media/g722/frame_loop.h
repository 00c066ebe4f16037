#pragma once
// One frame in each direction, for a path that supplies the zero predictor (`Zero`), the lower
// band's quantiser search (`LowQuantiser`) and the filters over a frame (`split`, `merge`). Each
// path's file instantiates these loops itself, so that its parts and the scalar ones inline into
// one loop per direction with each band's state in locals for the length of the frame.
//
// The arithmetic is exactly that of the per-pair steps (encoder.cpp, decoder.cpp), which the
// tests hold every path to, state block included.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "media/g722/frame_band.h"
#include "media/g722/frame_window.h"
#include "media/g722/state.h"

namespace zelto::media {

namespace g722_frame {

template <class Path>
struct Band {
  typename Path::Zero zero;
  PoleState pole;
  ScaleState scale;

  Band(const G722BandState& s, const G722BandTable& table) : zero(s), pole(s), scale(s, table) {}
  void store(G722BandState& s) const {
    zero.store(s);
    pole.store(s);
    scale.store(s);
  }
  // Predictor and scale-factor adaptation after inverse-quantiser entry `entry` with quantised
  // difference `dq`, given this step's predictions. Inlined whatever the optimiser's size
  // estimate, so that the band's state stays in registers across the pair instead of going
  // through memory for a call.
  [[gnu::always_inline]] void adapt(int32_t s, int32_t sz, int entry, int16_t dq) {
    zero.adapt(dq);
    pole.adapt(s, sz, dq);
    scale.adapt(entry);
  }
};

// Both bands step in one loop although they share nothing but the filters: each band's step is
// one long chain of dependent operations, and two independent chains side by side keep the
// processor busy where one alone would leave it waiting (a loop per band measured about 25 %
// slower).
template <class Path>
void encode_frame(G722EncoderState& state, const int16_t* in, uint8_t* out) {
  int16_t x[kSpan];
  load_history(state.qmf, x);
  std::memcpy(x + kTaps, in, sizeof(int16_t) * kG722FrameSamples);
  int16_t xl[kPairs], xh[kPairs];
  Path::split(x, xl, xh);
  store_history(x, state.qmf);

  const G722BandTable& lt = kG722LowBand;
  const G722BandTable& ht = kG722HighBand;
  const typename Path::LowQuantiser low_quantiser;
  // The higher band's quantiser has one level: the index is 1 below it, 2 at or above.
  const int16_t high_level = ht.levels[0];
  const int high_shift = ht.entry_shift;
  Band<Path> low(state.band[kG722Low], lt);
  Band<Path> high(state.band[kG722High], ht);
  const uint8_t code_mask = state.code_mask;

  for (int n = 0; n < kPairs; ++n) {
    const int32_t low_sz = low.zero.predict();
    const int32_t low_s = low_sz + low.pole.predict();
    const int32_t high_sz = high.zero.predict();
    const int32_t high_s = high_sz + high.pole.predict();

    const int32_t el = xl[n] - low_s;
    const int il = low_quantiser.index(magnitude_of(el), low.scale.det);
    const int low_code = el < 0 ? lt.code_negative[il] : lt.code_positive[il];
    const int low_entry = low_code >> lt.entry_shift;
    const int16_t low_dq = scaled(lt.inverse[low_entry], low.scale.det);

    const int32_t eh = xh[n] - high_s;
    const int ih = 1 + (scaled(high_level, high.scale.det) <= magnitude_of(eh));
    const int high_code = eh < 0 ? ht.code_negative[ih] : ht.code_positive[ih];
    const int high_entry = high_code >> high_shift;
    const int16_t high_dq = scaled(ht.inverse[high_entry], high.scale.det);

    out[n] = static_cast<uint8_t>((low_code | high_code << kG722HighCodeShift) & code_mask);
    low.adapt(low_s, low_sz, low_entry, low_dq);
    high.adapt(high_s, high_sz, high_entry, high_dq);
  }
  low.store(state.band[kG722Low]);
  high.store(state.band[kG722High]);
}

// The lower band's output is rebuilt from all six code bits with the step size before this
// code's adaptation; its predictor only ever sees the 4-bit value, as in the encoder. The higher
// band's value goes to the receive filter without a limit.
template <class Path>
void decode_frame(G722DecoderState& state, const uint8_t* in, int16_t* out) {
  const G722BandTable& lt = kG722LowBand;
  const G722BandTable& ht = kG722HighBand;
  const int16_t* out_values = g722_values(state.output_values);
  const uint8_t* out_map = g722_code_map(state.output_code_map);
  const int16_t* adapt_values = g722_values(state.adaptation_values);
  const int high_shift = ht.entry_shift;
  Band<Path> low(state.band[kG722Low], lt);
  Band<Path> high(state.band[kG722High], ht);

  int16_t x[kSpan];
  load_history(state.qmf, x);
  for (int n = 0; n < kPairs; ++n) {
    const int code = in[n];
    const int low_code = code & kG722LowCodeMask;
    const int high_code = code >> kG722HighCodeShift;

    const int32_t low_sz = low.zero.predict();
    const int32_t low_s = low_sz + low.pole.predict();
    const int32_t high_sz = high.zero.predict();
    const int32_t high_s = high_sz + high.pole.predict();

    const int16_t det = low.scale.det;
    const int32_t rl =
        std::clamp(low_s + ((out_values[out_map[low_code]] * det) >> kG722StepShift), kG722SubBandMin, kG722SubBandMax);
    const int low_entry = low_code >> lt.entry_shift;
    const int16_t low_dq = scaled(adapt_values[low_entry], det);
    const int high_entry = high_code >> high_shift;
    const int16_t high_dq = scaled(ht.inverse[high_entry], high.scale.det);
    const int32_t rh = high_s + high_dq;

    // The receive filter's line takes rl - rh newest and rl + rh before it.
    x[kTaps + 2 * n] = static_cast<int16_t>(rl + rh);
    x[kTaps + 2 * n + 1] = static_cast<int16_t>(rl - rh);
    low.adapt(low_s, low_sz, low_entry, low_dq);
    high.adapt(high_s, high_sz, high_entry, high_dq);
  }
  low.store(state.band[kG722Low]);
  high.store(state.band[kG722High]);
  Path::merge(x, out);
  store_history(x, state.qmf);
}

}  // namespace g722_frame

}  // namespace zelto::media
