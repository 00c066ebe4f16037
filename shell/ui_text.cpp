/*
 * Converts code page 1252 text to UTF-8 one byte at a time. ASCII passes through, 0x80..0x9F go
 * through a lookup table with U+FFFD for undefined bytes, and 0xA0..0xFF map to the same code
 * point.
 */
#include "shell/ui_text.h"

#include <array>
#include <cstdint>

namespace zelto::shell {

namespace {

// Code points of 0x80..0x9F in code page 1252 (0 where the code page leaves the byte undefined).
constexpr std::array<uint16_t, 32> kHighControls = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Callers pass only a byte value or a 16-bit table entry, so at most three bytes are needed; for
// example 0xE9 gives 0xC3 then 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string cp1252_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      uint16_t cp = kHighControls[b - 0x80];
      append_utf8(out, cp != 0 ? cp : 0xFFFD);
    } else {
      append_utf8(out, b);  // 0xA0..0xFF equal Latin-1
    }
  }
  return out;
}

}  // namespace zelto::shell
