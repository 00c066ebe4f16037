/*
 * Converts registry file text between UTF-16LE and UTF-8 and tells whether bytes look like
 * UTF-16LE without its mark. Both converters replace what they cannot convert with U+FFFD instead
 * of failing, so the parser can decode marked text, encode it back and compare the result, taking
 * the text as UTF-16 only when the two agree.
 */
#include "platform/os/registry_file_encoding.h"

#include <cstdint>

namespace platform::regfile {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kSurrogateEnd = 0xE000;
constexpr char32_t kSupplementaryFirst = 0x10000;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr int kSurrogateBits = 10;
constexpr char32_t kSurrogateMask = 0x3FF;
// UTF-8 lead bytes and the payload bits of each byte.
constexpr char32_t kOneByteEnd = 0x80;
constexpr char32_t kTwoByteEnd = 0x800;
constexpr char32_t kThreeByteEnd = 0x10000;
constexpr unsigned char kContinuationTag = 0x80;
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kPayloadMask = 0x3F;
constexpr int kPayloadBits = 6;
struct Lead {
  unsigned char mask;
  unsigned char tag;
  int continuations;
};
// Each entry masks a lead byte and compares it with the tag: entry 0 starts a two-byte sequence, 1
// a three-byte and 2 a four-byte one, and append_utf8 writes the same tags.
constexpr Lead kLeads[] = {{0xE0, 0xC0, 1}, {0xF0, 0xE0, 2}, {0xF8, 0xF0, 3}};
// How many characters of the first line the unmarked-UTF-16 test looks at.
constexpr size_t kProbeUnits = 16;
constexpr int kBitsPerByte = 8;
constexpr unsigned kByteMask = 0xFF;

// Callers pass at most U+10FFFF, so the last branch takes everything from U+10000 up: é (U+00E9)
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < kOneByteEnd) {
    out += static_cast<char>(c);
  } else if (c < kTwoByteEnd) {
    out += static_cast<char>(kLeads[0].tag | (c >> kPayloadBits));
    out += static_cast<char>(kContinuationTag | (c & kPayloadMask));
  } else if (c < kThreeByteEnd) {
    out += static_cast<char>(kLeads[1].tag | (c >> (2 * kPayloadBits)));
    out += static_cast<char>(kContinuationTag | ((c >> kPayloadBits) & kPayloadMask));
    out += static_cast<char>(kContinuationTag | (c & kPayloadMask));
  } else {
    out += static_cast<char>(kLeads[2].tag | (c >> (3 * kPayloadBits)));
    out += static_cast<char>(kContinuationTag | ((c >> (2 * kPayloadBits)) & kPayloadMask));
    out += static_cast<char>(kContinuationTag | ((c >> kPayloadBits) & kPayloadMask));
    out += static_cast<char>(kContinuationTag | (c & kPayloadMask));
  }
}

void append_utf16le(std::string& out, char32_t c) {
  auto unit = [&out](char32_t u) {
    out += static_cast<char>(u & kByteMask);
    out += static_cast<char>((u >> kBitsPerByte) & kByteMask);
  };
  if (c < kSupplementaryFirst) {
    unit(c);
  } else {
    // U+1F600 minus 0x10000 is 0xF600, giving the high unit 0xD800 + 0x3D = 0xD83D and the low
    // unit 0xDC00 + 0x200 = 0xDE00.
    c -= kSupplementaryFirst;
    unit(kHighSurrogateFirst + (c >> kSurrogateBits));
    unit(kLowSurrogateFirst + (c & kSurrogateMask));
  }
}

bool is_high_surrogate(char32_t u) { return u >= kHighSurrogateFirst && u < kLowSurrogateFirst; }
bool is_low_surrogate(char32_t u) { return u >= kLowSurrogateFirst && u < kSurrogateEnd; }

}  // namespace

bool has_utf16le_mark(std::string_view bytes) { return bytes.substr(0, kUtf16LeMark.size()) == kUtf16LeMark; }

bool looks_like_unmarked_utf16le(std::string_view bytes) {
  if (has_utf16le_mark(bytes) || bytes.size() < 2) return false;
  size_t units = 0;
  // Only the first line, at most 16 units, is probed: each pair must be a nonzero ASCII byte
  // followed by a zero, and the newline's unit ends the probe.
  for (size_t i = 0; i + 1 < bytes.size() && units < kProbeUnits; i += 2, ++units) {
    const auto low = static_cast<unsigned char>(bytes[i]);
    if (low == 0 || low >= kOneByteEnd || bytes[i + 1] != '\0') return false;
    if (low == '\n') break;
  }
  return units > 0;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unit_at = [&bytes](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << kBitsPerByte));
  };
  // An odd final byte has no partner and is skipped; the round-trip comparison in parse then
  // rejects such input as UTF-16.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit_at(i);
    // A high surrogate is combined only when a low one follows within the input, and i then steps
    // past both units.
    if (is_high_surrogate(u) && i + 3 < bytes.size() && is_low_surrogate(unit_at(i + 2))) {
      u = kSupplementaryFirst + (((u - kHighSurrogateFirst) << kSurrogateBits) | (unit_at(i + 2) - kLowSurrogateFirst));
      i += 2;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      u = kReplacement;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // c stays U+FFFD with one byte used for a stray continuation byte, a byte matching no lead or
    // a sequence that fails below, so decoding resumes at the very next byte.
    char32_t c = kReplacement;
    size_t used = 1;
    if (b < kOneByteEnd) {
      c = b;
    } else {
      for (const Lead& lead : kLeads) {
        if ((b & lead.mask) != lead.tag) continue;
        char32_t v = b & static_cast<unsigned char>(~lead.mask);
        size_t k = 1;
        // The loop stops at the end of text or at a byte that is no continuation; k then falls
        // short and the whole sequence is rejected.
        for (; k <= static_cast<size_t>(lead.continuations) && i + k < text.size(); ++k) {
          const auto cb = static_cast<unsigned char>(text[i + k]);
          if ((cb & kContinuationMask) != kContinuationTag) break;
          v = (v << kPayloadBits) | (cb & kPayloadMask);
        }
        if (k == static_cast<size_t>(lead.continuations) + 1 && v <= kMaxCodePoint && !is_high_surrogate(v) &&
            !is_low_surrogate(v)) {
          c = v;
          used = k;
        }
        break;
      }
    }
    append_utf16le(out, c);
    i += used;
  }
  return out;
}

}  // namespace platform::regfile
