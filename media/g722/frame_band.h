#pragma once
// The parts of a sub-band that both frame paths do in scalar code: the pole predictor with the
// reconstructions it works from, and the scale factor. Each is held in locals for the length of
// a frame (loaded from the state block at its start, stored back at its end). The arithmetic is
// that of the per-pair band step (band.cpp).
#include <algorithm>
#include <cstdint>

#include "media/g722/state.h"
#include "media/g722/tables.h"

namespace zelto::media {

namespace g722_frame {

// The fields are 16-bit values held widened, so that no step has to extend them again.
struct PoleState {
  int32_t r1, r2, a1, a2, p1, p2;

  explicit PoleState(const G722BandState& s) : r1(s.r1), r2(s.r2), a1(s.a1), a2(s.a2), p1(s.p1), p2(s.p2) {}
  void store(G722BandState& s) const {
    s.r1 = static_cast<int16_t>(r1);
    s.r2 = static_cast<int16_t>(r2);
    s.a1 = static_cast<int16_t>(a1);
    s.a2 = static_cast<int16_t>(a2);
    s.p1 = static_cast<int16_t>(p1);
    s.p2 = static_cast<int16_t>(p2);
  }

  int32_t predict() const { return ((a1 * r1) >> kG722ProductShift) + ((a2 * r2) >> kG722ProductShift); }

  // The new reconstruction s + dq and partial reconstruction sz + dq (both wrapped to 16 bits),
  // then a2 and a1 from the partial reconstruction's sign against the two before it; a2 first,
  // since a1's bound depends on the new a2. Signs and limits are selects and clamps, so the
  // compiler has no data-dependent branch to mispredict.
  void adapt(int32_t s, int32_t sz, int16_t dq) {
    r2 = r1;
    r1 = static_cast<int16_t>(s + dq);
    const int32_t p = static_cast<int16_t>(sz + dq);
    const bool same1 = (p ^ p1) >= 0;
    const bool same2 = (p ^ p2) >= 0;
    p2 = p1;
    p1 = p;
    const int32_t cross =
        std::clamp((same1 ? -a1 : a1) >> kG722Pole2CrossShift, kG722Pole2CrossMin, kG722Pole2CrossMax);
    int32_t new_a2 =
        ((a2 * kG722Pole2LeakMul) >> kG722Pole2LeakShift) + cross + (same2 ? kG722Pole2Gain : -kG722Pole2Gain);
    new_a2 = std::clamp(new_a2, -kG722Pole2Limit, kG722Pole2Limit);
    const int32_t bound = kG722Pole1Bound - new_a2;
    const int32_t new_a1 = std::clamp(
        ((a1 * kG722Pole1LeakMul) >> kG722Pole1LeakShift) + (same1 ? kG722Pole1Gain : -kG722Pole1Gain), -bound, bound);
    a2 = new_a2;
    a1 = new_a1;
  }
};

// Logarithmic scale factor and the step size it gives.
struct ScaleState {
  int16_t nb, det;
  const int16_t* increment;  // by inverse-quantiser entry
  int32_t limit;
  const int16_t* scale;  // kG722Scale from the band's offset

  ScaleState(const G722BandState& s, const G722BandTable& table)
      : nb(s.nb),
        det(s.det),
        increment(table.log_increment),
        limit(table.nb_limit),
        scale(kG722Scale.data() + table.scale_offset) {}
  void store(G722BandState& s) const {
    s.nb = nb;
    s.det = det;
  }

  void adapt(int entry) {
    const int32_t v = ((nb * kG722NbLeakMul) >> kG722NbLeakShift) + increment[entry];
    nb = static_cast<int16_t>(std::clamp<int32_t>(v, 0, limit));
    det = scale[nb >> kG722ScaleIndexShift];
  }
};

// A quantiser level or inverse-quantiser value at step size det; the tables' values keep this
// within 16 bits at every step size.
inline int16_t scaled(int16_t value, int16_t det) { return static_cast<int16_t>((value * det) >> kG722StepShift); }

// The quantiser works on |e|, with -1 read as 0 (so that -e - 1 for negative e), within 15 bits.
inline int32_t magnitude_of(int32_t e) { return std::min(e >= 0 ? e : -(e + 1), kG722MagnitudeMax); }

inline int16_t limit_sub_band(int32_t v) {
  return static_cast<int16_t>(std::clamp(v, kG722SubBandMin, kG722SubBandMax));
}

}  // namespace g722_frame

}  // namespace zelto::media
