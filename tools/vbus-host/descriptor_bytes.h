#pragma once
// Reading the little-endian fields of USB descriptors and formatting them as lsusb does.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace vbus {

inline constexpr int kBitsPerByte = 8;

inline uint16_t desc_le16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << kBitsPerByte));
}
inline uint32_t desc_le24(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << kBitsPerByte) |
         (static_cast<uint32_t>(b[at + 2]) << (2 * kBitsPerByte));
}

// "0x0a" / "0x4055" with `digits` hex digits.
inline std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}
// A BCD version as "2.00".
inline std::string bcd(uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x.%02x", value >> kBitsPerByte, value & 0xFF);
  return text;
}

}  // namespace vbus
