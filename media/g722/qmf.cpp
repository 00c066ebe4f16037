/*
 * Runs the transmit and receive quadrature mirror filters one pair at a time over a caller-held
 * delay line, newest value at index 0. Both directions shift the line by two, then take the
 * even-tap and odd-tap sums with the same coefficients. Transmit combines the two sums into
 * sub-band samples; receive shifts each sum into one output sample.
 */
#include "media/g722/qmf.h"

#include <algorithm>
#include <cstring>

namespace zelto::media {

namespace {

void push_pair(int16_t (&line)[kG722QmfTaps], int16_t newest, int16_t next) {
  std::memmove(&line[2], &line[0], sizeof(line[0]) * (kG722QmfTaps - 2));
  line[0] = newest;
  line[1] = next;
}

struct Sums {
  int32_t even;
  int32_t odd;
};

Sums filter(const int16_t (&line)[kG722QmfTaps]) {
  Sums s{0, 0};
  for (int k = 0; k < kG722QmfTaps; k += 2) {
    s.even += kG722Qmf[k] * line[k];
    s.odd += kG722Qmf[k + 1] * line[k + 1];
  }
  return s;
}

}  // namespace

G722SubBands g722_qmf_split(int16_t (&line)[kG722QmfTaps], int16_t first, int16_t second) {
  // `second` is stored at line[0] as the newest value, so it meets the even taps and `first` the
  // odd ones.
  push_pair(line, second, first);
  Sums s = filter(line);
  return {std::clamp((s.even + s.odd) >> kG722TxQmfShift, kG722SubBandMin, kG722SubBandMax),
          std::clamp((s.even - s.odd) >> kG722TxQmfShift, kG722SubBandMin, kG722SubBandMax)};
}

void g722_qmf_merge(int16_t (&line)[kG722QmfTaps], const G722SubBands& bands, int16_t (&out)[2]) {
  push_pair(line, static_cast<int16_t>(bands.low - bands.high), static_cast<int16_t>(bands.low + bands.high));
  Sums s = filter(line);
  out[0] = static_cast<int16_t>(std::clamp(s.even >> kG722RxQmfShift, kG722PcmMin, kG722PcmMax));
  out[1] = static_cast<int16_t>(std::clamp(s.odd >> kG722RxQmfShift, kG722PcmMin, kG722PcmMax));
}

}  // namespace zelto::media
