#pragma once
// Quadrature mirror filters: the transmit filter splits two 16 kHz samples into one lower and one
// higher sub-band sample; the receive filter merges them back. Each keeps 24 values, newest first,
// and moves them by two per pair.
#include <cstdint>

#include "media/g722/tables.h"

namespace zelto::media {

struct G722SubBands {
  int32_t low;   // limited to the sub-band range
  int32_t high;  // transmit: limited; receive: taken as it comes
};

// `first` is the earlier sample of the pair.
G722SubBands g722_qmf_split(int16_t (&line)[kG722QmfTaps], int16_t first, int16_t second);

// Stores rl - rh and rl + rh (low 16 bits) and gives the two output samples, earlier first.
void g722_qmf_merge(int16_t (&line)[kG722QmfTaps], const G722SubBands& bands, int16_t (&out)[2]);

}  // namespace zelto::media
