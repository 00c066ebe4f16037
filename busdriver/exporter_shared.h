#pragma once
// What the exporter's device side and importer side both use: the setup packet's field offsets
// (USB 2.0, table 9-2), an endpoint's address and the hex form of numbers in log lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "busdriver/wire.h"

namespace busdriver {

inline constexpr std::size_t kSetupType = 0;
inline constexpr std::size_t kSetupRequest = 1;
inline constexpr std::size_t kSetupValue = 2;
inline constexpr std::size_t kSetupIndex = 4;
inline constexpr std::size_t kSetupLength = 6;

// An endpoint's address (USB 2.0, 9.6.6): its number, with bit 7 set for an IN endpoint. URBs
// carry the number and the direction apart; the device's endpoints are known by their address.
inline constexpr uint8_t kEndpointIn = 0x80;

inline uint8_t endpoint_address(uint32_t ep, uint32_t direction) {
  return static_cast<uint8_t>(ep | (direction == kDirIn ? kEndpointIn : 0));
}

// Room for "0x" and eight hex digits.
inline constexpr std::size_t kHexTextSize = 16;

inline std::string hex(uint32_t v) {
  char text[kHexTextSize];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

}  // namespace busdriver
