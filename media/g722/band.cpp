/*
 * Runs one fixed-point ADPCM step for either sub-band, with G722BandTable supplying the band's
 * constants. g722_encode_band keeps the order every step needs: predict from the current state,
 * quantise the error at the current step size det, inverse-quantise the code, then adapt.
 * Adaptation must come last, because the first three steps use the state from before this sample.
 * g722_adapt shifts the zero-predictor history, updates the r and p histories and the pole
 * coefficients, and moves the log scale factor nb, from which the next det is looked up.
 */
#include "media/g722/band.h"

#include <algorithm>

namespace zelto::media {

namespace {

// The shift is arithmetic, so negative products round toward minus infinity.
int32_t product(int32_t a, int32_t b, int shift) { return (a * b) >> shift; }

bool negative(int16_t v) { return v < 0; }

// Keeps the low 16 bits; for example, 40000 becomes -25536.
int16_t wrap16(int32_t v) { return static_cast<int16_t>(v); }

int16_t step_size(const G722BandTable& table, int16_t nb) {
  // g722_adapt clamps nb to [0, nb_limit], so the index starts at scale_offset.
  return kG722Scale[static_cast<std::size_t>((nb >> kG722ScaleIndexShift) + table.scale_offset)];
}

void adapt_zero_predictor(G722BandState& band, int16_t dq) {
  for (int k = 0; k < kG722ZeroTaps; ++k) {
    // Each coefficient leaks toward zero, then moves by kG722ZeroGain up when the signs of dq and
    // its stored difference agree, and down otherwise. When dq is zero, only the leak applies.
    int32_t b = product(band.b[k], kG722ZeroLeakMul, kG722ZeroLeakShift);
    if (dq != 0) b += negative(band.d[k]) == negative(dq) ? kG722ZeroGain : -kG722ZeroGain;
    band.b[k] = static_cast<int16_t>(b);
  }
  // The history moves only after every coefficient has been updated against the old history.
  for (int k = kG722ZeroTaps - 1; k > 0; --k) band.d[k] = band.d[k - 1];
  band.d[0] = dq;
}

// Both pole coefficients from the new partial reconstruction and the two before it; a2 first,
// since a1's bound depends on the new a2.
void adapt_pole_predictor(G722BandState& band, int16_t p, int16_t old_p1, int16_t old_p2) {
  bool same1 = negative(p) == negative(old_p1);
  bool same2 = negative(p) == negative(old_p2);
  int32_t cross =
      std::clamp((same1 ? -band.a1 : band.a1) >> kG722Pole2CrossShift, kG722Pole2CrossMin, kG722Pole2CrossMax);
  int32_t a2 =
      product(band.a2, kG722Pole2LeakMul, kG722Pole2LeakShift) + cross + (same2 ? kG722Pole2Gain : -kG722Pole2Gain);
  a2 = std::clamp(a2, -kG722Pole2Limit, kG722Pole2Limit);
  int32_t a1 = product(band.a1, kG722Pole1LeakMul, kG722Pole1LeakShift) + (same1 ? kG722Pole1Gain : -kG722Pole1Gain);
  int32_t bound = kG722Pole1Bound - a2;
  a1 = std::clamp(a1, -bound, bound);
  band.a2 = static_cast<int16_t>(a2);
  band.a1 = static_cast<int16_t>(a1);
}

}  // namespace

G722Prediction g722_predict(const G722BandState& band) {
  int32_t sz = 0;
  for (int k = 0; k < kG722ZeroTaps; ++k) sz += product(band.b[k], band.d[k], kG722ProductShift);
  int32_t sp = product(band.a1, band.r1, kG722ProductShift) + product(band.a2, band.r2, kG722ProductShift);
  return {sz, sz + sp};
}

int g722_quantise(const G722BandTable& table, int32_t e, int16_t det) {
  // -(e + 1) maps -1 to 0 and -2 to 1, and it cannot overflow for the most negative e.
  int32_t magnitude = std::min(e >= 0 ? e : -(e + 1), kG722MagnitudeMax);
  int index = 1;
  // index ends up as one plus the number of leading levels whose scaled value does not exceed the
  // magnitude, so it runs from 1 to level_count + 1. The sign of e then picks the code table.
  for (int i = 0; i < table.level_count; ++i) {
    if (product(table.levels[i], det, kG722StepShift) > magnitude) break;
    ++index;
  }
  return e < 0 ? table.code_negative[index] : table.code_positive[index];
}

int16_t g722_inverse(const G722BandTable& table, const int16_t* values, int code, int16_t det) {
  // entry_shift drops the code's low bits, so codes that share their upper bits share one value.
  return static_cast<int16_t>(product(values[code >> table.entry_shift], det, kG722StepShift));
}

void g722_adapt(const G722BandTable& table, G722BandState& band, const G722Prediction& prediction, int code,
                int16_t dq) {
  adapt_zero_predictor(band, dq);

  band.r2 = band.r1;
  // prediction.s was computed from the state before this step, so the new reconstruction uses the
  // old history.
  band.r1 = wrap16(prediction.s + dq);

  int16_t old_p1 = band.p1;
  int16_t old_p2 = band.p2;
  // The partial reconstruction leaves out the pole part and uses only sz.
  int16_t p = wrap16(prediction.sz + dq);
  band.p2 = old_p1;
  band.p1 = p;
  adapt_pole_predictor(band, p, old_p1, old_p2);

  int32_t nb = product(band.nb, kG722NbLeakMul, kG722NbLeakShift) + table.log_increment[code >> table.entry_shift];
  band.nb = static_cast<int16_t>(std::clamp<int32_t>(nb, 0, table.nb_limit));
  band.det = step_size(table, band.nb);
}

void g722_band_reset(const G722BandTable& table, G722BandState& band) {
  // Every field is zeroed first, then det is taken from nb = 0.
  band = G722BandState{};
  band.det = step_size(table, 0);
}

int g722_encode_band(const G722BandTable& table, G722BandState& band, int32_t x) {
  G722Prediction prediction = g722_predict(band);
  int code = g722_quantise(table, x - prediction.s, band.det);
  int16_t dq = g722_inverse(table, table.inverse, code, band.det);
  g722_adapt(table, band, prediction, code, dq);
  return code;
}

}  // namespace zelto::media
