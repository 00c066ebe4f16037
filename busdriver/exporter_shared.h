#pragma once
// What the exporter's device side and importer side both use: the setup packet's field offsets
// (USB 2.0, table 9-2), an endpoint's address, the hex form of numbers in log lines and the
// escaped form of what an importer sends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// Text an importer sent, as a log line may carry it: printable ASCII stays, a backslash and a quote
// are escaped, every other byte becomes \xNN. A newline or a terminal's escape sequence in a bus id
// can then neither end the line nor forge another.
inline constexpr char kFirstPrintable = 0x20;
inline constexpr char kLastPrintable = 0x7e;
inline constexpr std::size_t kEscapedByteSize = 5;  // "\xNN" and the terminating zero

inline std::string escaped_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c >= kFirstPrintable && c <= kLastPrintable) {
      out += c;
    } else {
      char escaped[kEscapedByteSize];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      out += escaped;
    }
  }
  return out;
}

}  // namespace busdriver
