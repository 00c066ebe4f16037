// The emulated device's descriptor set against its published bytes, the patches the request
// handler makes, and the string descriptors.
#include "softdev/device/descriptors.h"
#include "common/deskphone_identity.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/settings.h"
#include "softdev/device/string_descriptors.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/bus_binding.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using Bytes = std::vector<uint8_t>;

// Parses whitespace-separated hex cells into bytes; e.g. "12 01" gives {0x12, 0x01}.
Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes out;
  std::string cell;
  while (in >> cell) out.push_back(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
  return out;
}

// The configuration as the device has always sent it, one descriptor per row.
const char* const kConfigurationRows[kConfigDescriptorCount] = {
    "09 02 C7 00 04 01 00 80 FA",
    "09 04 00 00 00 01 01 00 04",
    "0A 24 01 00 01 46 00 02 01 02",
    "0C 24 02 04 01 01 02 01 04 00 06 06",
    "09 24 03 03 03 04 01 04 06",
    "0C 24 02 01 03 04 03 01 04 00 05 05",
    "09 24 03 02 01 01 04 01 05",
    "09 04 01 00 00 01 02 00 05",
    "09 04 01 01 01 01 02 00 05",
    "07 24 01 04 FF 01 00",
    "0B 24 02 01 01 02 10 01 80 BB 00",
    "09 05 01 0D 60 00 01 00 00",
    "07 25 01 01 00 00 00",
    "09 04 02 00 00 01 02 00 06",
    "09 04 02 01 01 01 02 00 06",
    "07 24 01 02 FF 01 00",
    "0B 24 02 01 01 02 10 01 80 BB 00",
    "09 05 82 0D 60 00 01 00 00",
    "07 25 01 01 00 00 00",
    "09 04 03 00 01 03 00 00 07",
    "09 21 01 01 00 01 22 C9 01",
    "07 05 83 03 40 00 0A",
};

// Reads a 16-bit little-endian value; bytes 0x34 and 0x12 at `at` give 0x1234.
uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

TEST(Descriptors, DeviceDescriptorCarriesTheVendorSettingLikeThePlugInRecord) {
  SoftDevice device;
  Settings settings;
  for (uint32_t vendor : {0x1209u, 0xABCDu}) {
    SCOPED_TRACE(vendor);
    settings.USB_VENDOR_ID = vendor;
    // The setting is cut to 16 bits before it reaches the descriptor.
    const auto d = device.device_descriptors.device_descriptor(static_cast<uint16_t>(settings.USB_VENDOR_ID));
    Bytes expected = hex("12 01 10 01 00 00 00 40 00 00 55 40 41 01 00 00 00 01");
    // Bytes 8 and 9 carry the vendor low byte first; the rest must match the published descriptor.
    expected[8] = static_cast<uint8_t>(vendor);
    expected[9] = static_cast<uint8_t>(vendor >> 8);
    EXPECT_EQ(Bytes(d.begin(), d.end()), expected);
    // The descriptor and the plug-in record must agree on vendor and release.
    EXPECT_EQ(le16(expected, kDeviceOffIdVendor), zelto_fill_plugin_record(device, settings).vendor_id);
    EXPECT_EQ(le16(expected, 12), zelto_fill_plugin_record(device, settings).device_release);
  }
}

TEST(Descriptors, JoinedConfigurationIsThePublishedBytesAndItsOwnTotalLength) {
  const DeviceDescriptors descriptors;
  Bytes expected;
  for (std::size_t i = 0; i < kConfigDescriptorCount; ++i) {
    const Bytes row = hex(kConfigurationRows[i]);
    const auto stored = descriptors.config_descriptor(i);
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), row) << "descriptor " << i + 1;
    expected.insert(expected.end(), row.begin(), row.end());
  }
  const Bytes joined = descriptors.joined_configuration();
  EXPECT_EQ(joined, expected);
  // The total-length field must equal the real length of the joined bytes.
  ASSERT_EQ(joined.size(), kConfigurationBytes);
  EXPECT_EQ(le16(joined, kConfigOffTotalLength), joined.size());
  // The audio control header keeps announcing 70 although 52 bytes follow it.
  const auto ac_header = descriptors.config_descriptor(kDescAudioControlHeader);
  EXPECT_EQ(le16(Bytes(ac_header.begin(), ac_header.end()), kAcHeaderOffTotalLength), 70);
  // The short form is the configuration descriptor alone: the joined form's first bytes.
  const auto head = descriptors.config_descriptor(kDescConfiguration);
  // The short form, sent when only the head is asked for, must be the leading
  // kConfigurationHeadBytes of the joined form.
  EXPECT_EQ(Bytes(head.begin(), head.end()), Bytes(joined.begin(), joined.begin() + kConfigurationHeadBytes));
}

TEST(Descriptors, PatchesTouchOnlyTheirFieldsAndAFreshDeviceHoldsTheDefaults) {
  SoftDevice kept;
  const Bytes defaults = kept.device_descriptors.joined_configuration();
  struct Case {
    AudioStream stream;
    uint32_t rate;
    uint16_t packet;
    // Each offset is a descriptor's start in the joined configuration plus the field's offset
    // within that descriptor.
    std::size_t freq_at, packet_at;  // offsets in the joined configuration
  };
  const Case cases[] = {
      {AudioStream::Speaker, 16000, 32, 95 + kFormatOffSamFreq, 106 + kEndpointOffMaxPacket},
      {AudioStream::Microphone, 8000, 32, 147 + kFormatOffSamFreq, 158 + kEndpointOffMaxPacket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    SoftDevice patched;
    EXPECT_EQ(patched.device_descriptors.joined_configuration(), defaults);
    patched.device_descriptors.set_stream_format(c.stream, c.rate, c.packet);
    Bytes expected = defaults;
    // The rate is stored in three bytes and the packet size in two, both low byte first; no other
    // byte may change.
    expected[c.freq_at] = static_cast<uint8_t>(c.rate);
    expected[c.freq_at + 1] = static_cast<uint8_t>(c.rate >> 8);
    expected[c.freq_at + 2] = static_cast<uint8_t>(c.rate >> 16);
    expected[c.packet_at] = static_cast<uint8_t>(c.packet);
    expected[c.packet_at + 1] = static_cast<uint8_t>(c.packet >> 8);
    EXPECT_EQ(patched.device_descriptors.joined_configuration(), expected);
  }
  // The patches belonged to the devices that took them.
  EXPECT_EQ(kept.device_descriptors.joined_configuration(), defaults);

  kept.device_descriptors.set_device_product_id(0x0049);
  EXPECT_EQ(kept.device_descriptors.device_product_id(), 0x0049);
  // Vendor 0 is passed only to build the descriptor; the product id's low byte must be the patched
  // 0x49.
  EXPECT_EQ(kept.device_descriptors.device_descriptor(0)[kDeviceOffIdProduct], 0x49);
  {
    const SoftDevice fresh;
    // A new device starts with USB_PID_PLAYBACK, and building and destroying it leaves the kept
    // device's patched id in place.
    EXPECT_EQ(fresh.device_descriptors.device_product_id(), USB_PID_PLAYBACK);
  }
  EXPECT_EQ(kept.device_descriptors.device_product_id(), 0x0049);
}

// Skips the two-byte header and takes the low byte of each UTF-16LE unit, expecting every high
// byte to be 0.
std::string utf16le_text(std::span<const uint8_t> d) {
  std::string text;
  for (std::size_t i = 2; i + 1 < d.size(); i += 2) {
    EXPECT_EQ(d[i + 1], 0) << "character " << (i - 2) / 2;
    text += static_cast<char>(d[i]);
  }
  return text;
}

// Each length is 2 header bytes plus 2 per character; e.g. 18 characters give 38.
TEST(Descriptors, StringsAreUtf16TextsWithTheirLength) {
  struct Case {
    uint8_t index;
    std::size_t length;
    const char* text;
  };
  const Case cases[] = {
      {1, 38, "Corvala Desk Phone"},         {3, 22, "0000000000"},
      {4, 38, "Corvala Desk Phone"},         {5, 52, "Corvala USB Audio Capture"},
      {6, 54, "Corvala USB Audio Playback"}, {7, 28, "HID Interface"},
      {0x21, 36, "UCQ11111000001001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.index));
    const auto d = string_descriptor(c.index);
    ASSERT_EQ(d.size(), c.length);
    EXPECT_EQ(d[0], c.length);
    // Type 3 marks a string descriptor.
    EXPECT_EQ(d[1], 3);
    EXPECT_EQ(utf16le_text(d), c.text);
  }
  const auto languages = string_descriptor(0);
  // Index 0 returns the language list instead of text.
  EXPECT_EQ(Bytes(languages.begin(), languages.end()), hex("04 03 09 04"));
  // Indexes with no string return an empty span rather than a descriptor.
  for (int index : {2, 8, 0x20, 0x22, 0xFF})
    EXPECT_TRUE(string_descriptor(static_cast<uint8_t>(index)).empty()) << index;
}

}  // namespace
