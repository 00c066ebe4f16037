#pragma once
// Float samples carry 16-bit values; this is the one way back to 16 bits.
#include <cstdint>

#include "media/g722/tables.h"

namespace zelto::media {

// Rounds half away from zero, then clamps (2.5 → 3, -2.5 → -3, 40000 → 32767). The sum is formed
// in double so that no float just below a half rounds up on the way. NaN, which no audio path
// should produce, becomes silence.
inline int16_t g722_float_to_pcm(float sample) {
  if (sample != sample) return 0;
  double v = static_cast<double>(sample);
  v += v >= 0.0 ? 0.5 : -0.5;
  if (v > kG722PcmMax) v = kG722PcmMax;
  if (v < kG722PcmMin) v = kG722PcmMin;
  return static_cast<int16_t>(v);
}

}  // namespace zelto::media
