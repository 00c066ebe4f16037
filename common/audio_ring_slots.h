#pragma once
// How many slots each of the soft device's audio rings has, and how many capture requests wait
// beside them. The playback ring keeps that many isochronous OUT requests until render periods
// have played them and drops any request beyond them unanswered, so whoever feeds the device (the
// bus driver as well as the device itself) takes its figures from here.
#include <cstddef>

namespace zelto::common {

inline constexpr std::size_t kRingSlots = 16;

// Isochronous IN requests the device keeps waiting for their capture block at one time (beside the
// capture ring, under its lock). A host keeps a few outstanding per stream, the bus driver a fixed
// number; past that, the host is not reading what it asked for and the list would grow without
// end, so the device answers a request beyond them at once with "no room".
inline constexpr std::size_t kMaxPendingIsochInRequests = 64;

}  // namespace zelto::common
