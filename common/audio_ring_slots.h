#pragma once
// How many slots each of the soft device's audio rings has. The playback ring keeps that many
// isochronous OUT requests until render periods have played them and drops any request beyond
// them unanswered, so whoever feeds the device (the bus driver as well as the device itself)
// takes its figure from here.
#include <cstddef>

namespace zelto::common {

inline constexpr std::size_t kRingSlots = 16;

}  // namespace zelto::common
