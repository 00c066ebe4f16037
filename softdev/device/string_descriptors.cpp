/*
 * Builds the device's USB string descriptors once, on first use, into a table with one slot for
 * each possible one-byte index, and hands them out by index. Each descriptor is a bLength byte,
 * the string type byte, then UTF-16LE units. Slot 0 holds the language list, with the single
 * US-English ID. Indexes without a text stay empty vectors, so string_descriptor returns an empty
 * span for them.
 */
#include "softdev/device/string_descriptors.h"

#include <string_view>
#include <vector>

namespace zelto::softdev {

namespace {

constexpr uint8_t kDtString = 0x03;
constexpr std::size_t kStringHeadBytes = 2;  // bLength, bDescriptorType
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr int kBitsPerByte = 8;

struct StringText {
  uint8_t index;
  std::string_view text;
};

// The texts, one per index (ASCII, so each character is one UTF-16 unit).
constexpr StringText kStringTexts[] = {
    {kStrProductName, "Corvala Desk Phone"},
    {kStrSerialNumber, "0000000000"},
    {kStrControlInterface, "Corvala Desk Phone"},
    {kStrCaptureInterface, "Corvala USB Audio Capture"},
    {kStrPlaybackInterface, "Corvala USB Audio Playback"},
    {kStrHidInterface, "HID Interface"},
    {kStrUcQualification, "UCQ11111000001001"},
};

// One slot per uint8_t value, so string_descriptor can index with any byte and needs no bounds
// check.
constexpr std::size_t kIndexCount = 256;

std::vector<uint8_t> with_head(std::size_t payload_bytes) {
  std::vector<uint8_t> d;
  d.reserve(kStringHeadBytes + payload_bytes);
  // bLength counts the two head bytes as well as the payload: a 26-character text gives 2 + 52 =
  // 54.
  d.push_back(static_cast<uint8_t>(kStringHeadBytes + payload_bytes));
  d.push_back(kDtString);
  return d;
}

void push_utf16le(std::vector<uint8_t>& d, uint16_t unit) {
  d.push_back(static_cast<uint8_t>(unit));
  d.push_back(static_cast<uint8_t>(unit >> kBitsPerByte));
}

struct StringTable {
  std::vector<uint8_t> by_index[kIndexCount];

  StringTable() {
    auto& languages = by_index[kStrLanguageIds];
    languages = with_head(sizeof(uint16_t));
    push_utf16le(languages, kLangEnglishUs);
    for (const auto& s : kStringTexts) {
      auto& d = by_index[s.index];
      d = with_head(s.text.size() * sizeof(uint16_t));
      // Each ASCII byte becomes one unit whose high byte is 0.
      for (char c : s.text) push_utf16le(d, static_cast<uint8_t>(c));
    }
  }
};

const StringTable& table() {
  // Built once; C++11 makes this static's initialisation thread-safe.
  static const StringTable t;
  return t;
}

}  // namespace

std::span<const uint8_t> string_descriptor(uint8_t index) { return table().by_index[index]; }

}  // namespace zelto::softdev
