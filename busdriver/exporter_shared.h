#pragma once
// What the exporter's device side and importer side both use: the setup packet's field offsets
// (USB 2.0, table 9-2) and the hex form of numbers in log lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace busdriver {

inline constexpr std::size_t kSetupType = 0;
inline constexpr std::size_t kSetupRequest = 1;
inline constexpr std::size_t kSetupValue = 2;
inline constexpr std::size_t kSetupLength = 6;

// Room for "0x" and eight hex digits.
inline constexpr std::size_t kHexTextSize = 16;

inline std::string hex(uint32_t v) {
  char text[kHexTextSize];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

}  // namespace busdriver
