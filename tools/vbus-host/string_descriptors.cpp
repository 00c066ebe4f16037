// String descriptors (USB 2.0, 9.6.7): their UTF-16LE text as UTF-8, and string 0's language ids.
#include "usb_descriptors.h"

#include <algorithm>

#include "descriptor_bytes.h"

namespace vbus {

namespace {

// bLength and bDescriptorType come first, so the text starts at offset 2.
constexpr std::size_t kStringHeaderSize = 2;
constexpr std::size_t kLanguageIdSize = 2;

// UTF-16 (string descriptors) to UTF-8 (the event log and the listing).
constexpr std::size_t kUtf16Unit = 2;
constexpr uint32_t kHighSurrogate = 0xD800;
constexpr uint32_t kLowSurrogate = 0xDC00;
constexpr uint32_t kSurrogateEnd = 0xE000;
constexpr uint32_t kSurrogateBits = 10;
constexpr uint32_t kSupplementary = 0x10000;
constexpr uint32_t kUtf8OneByteEnd = 0x80;
constexpr uint32_t kUtf8TwoByteEnd = 0x800;
constexpr uint32_t kUtf8SixBits = 6;
constexpr uint32_t kUtf8Continuation = 0x80;
constexpr uint32_t kUtf8ContinuationMask = 0x3F;
constexpr uint32_t kUtf8Lead2 = 0xC0, kUtf8Lead3 = 0xE0, kUtf8Lead4 = 0xF0;

// The code point's range picks 1 to 4 bytes. Example: 0xE9 is below 0x800, so the output is
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, uint32_t code) {
  auto continuation = [&out, code](uint32_t shift) {
    out += static_cast<char>(kUtf8Continuation | ((code >> shift) & kUtf8ContinuationMask));
  };
  if (code < kUtf8OneByteEnd) {
    out += static_cast<char>(code);
  } else if (code < kUtf8TwoByteEnd) {
    out += static_cast<char>(kUtf8Lead2 | (code >> kUtf8SixBits));
    continuation(0);
  } else if (code < kSupplementary) {
    out += static_cast<char>(kUtf8Lead3 | (code >> (2 * kUtf8SixBits)));
    continuation(kUtf8SixBits);
    continuation(0);
  } else {
    out += static_cast<char>(kUtf8Lead4 | (code >> (3 * kUtf8SixBits)));
    continuation(2 * kUtf8SixBits);
    continuation(kUtf8SixBits);
    continuation(0);
  }
}

}  // namespace

// A bad bLength or an odd bLength is recorded in checks, but parsing continues over the bytes
// actually present. Only a missing header or a wrong type returns nullopt.
std::optional<std::string> parse_string_descriptor(std::span<const uint8_t> b, Checks& checks) {
  if (b.size() < kStringHeaderSize || b[1] != kDescString) {
    checks.fail("not a string descriptor");
    return std::nullopt;
  }
  if (b[0] != b.size())
    checks.fail("string descriptor bLength " + std::to_string(b[0]) + " but " + std::to_string(b.size()) + " bytes");
  if (b[0] % 2 != 0) checks.fail("string descriptor of odd bLength " + std::to_string(b[0]));
  // The smaller of bLength and the byte count, rounded down to even, so a trailing half unit is
  // dropped: bLength 7 over 7 bytes gives 6, which is two units of text.
  const std::size_t end = std::min<std::size_t>(b[0], b.size()) & ~std::size_t{1};
  std::string text;
  for (std::size_t at = kStringHeaderSize; at + 1 < end; at += kUtf16Unit) {
    uint32_t code = desc_le16(b, at);
    // A high surrogate is joined only when a whole next unit exists and is a low surrogate;
    // otherwise it is encoded by itself. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (code >= kHighSurrogate && code < kLowSurrogate && at + kUtf16Unit + 1 < end) {
      const uint32_t low = desc_le16(b, at + kUtf16Unit);
      if (low >= kLowSurrogate && low < kSurrogateEnd) {
        code = kSupplementary + ((code - kHighSurrogate) << kSurrogateBits) + (low - kLowSurrogate);
        at += kUtf16Unit;
      }
    }
    append_utf8(text, code);
  }
  return text;
}

// Each language id is a 16-bit little-endian value; a trailing odd byte is ignored. An empty list
// fails the check but is still returned.
std::vector<uint16_t> parse_language_ids(std::span<const uint8_t> b, Checks& checks) {
  std::vector<uint16_t> ids;
  if (b.size() < kStringHeaderSize || b[1] != kDescString) {
    checks.fail("string descriptor 0 is not a string descriptor");
    return ids;
  }
  if (b[0] != b.size())
    checks.fail("string descriptor 0 bLength " + std::to_string(b[0]) + " but " + std::to_string(b.size()) + " bytes");
  const std::size_t end = std::min<std::size_t>(b[0], b.size());
  for (std::size_t at = kStringHeaderSize; at + kLanguageIdSize <= end; at += kLanguageIdSize)
    ids.push_back(desc_le16(b, at));
  if (ids.empty()) checks.fail("string descriptor 0 lists no language id");
  return ids;
}

}  // namespace vbus
