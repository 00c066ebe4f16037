#pragma once
// Figures of the media lines that the phone's media, or whoever forges it, can cause once per
// datagram; each such line is a ThrottledLine.
#include <cstdint>

#include "common/log_throttle.h"
#include "media/media_namespace.h"

namespace zelto::media {

// The phone sends one media packet per 10 ms: a packet-level trace line may follow that rate
// freely, and a flood past it gets the outside-input treatment on top.
inline constexpr uint32_t kMediaPacketsPerSecond = 100;
inline constexpr uint32_t kMediaPacketLinesPerSecond = kMediaPacketsPerSecond + kOutsideInputMaxPerSecond;

}  // namespace zelto::media
