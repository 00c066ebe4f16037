/*
 * Checks how a pairing announcement datagram is decoded into an Announcement, and the tests run on
 * the result. Each test builds a datagram with the helper below, decodes it, then asserts on
 * fields or on predicates. The predicates accept an announcement only when its address field
 * matches the sender's address, recognise old firmware from three version bytes compared with a
 * given value, and choose firmware features by comparing major and minor as a pair.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/pairing/announcement.h"

using namespace zelto::link;

namespace {

// Read as host uint32 values on a little-endian machine, these constants have the same bytes as
// datagram bytes 0 to 3, so phone_addr_be matches them.
constexpr uint32_t kPhoneBe = 0x0A0200C0u;  // 192.0.2.10
constexpr uint32_t kOtherBe = 0x0B0200C0u;  // 192.0.2.11

// Layout traced from the assertions: bytes 0–3 are the address, 4–5 the control port, 6–11
// mac_or_version (firmware major, minor, patch first), 12–14 zero, and 15 the protocol.
std::vector<uint8_t> datagram(uint8_t fw_major, uint8_t fw_minor, uint8_t fw_patch, uint8_t protocol) {
  return {0xC0, 0x00, 0x02, 0x0A, 0x60, 0xE4, fw_major, fw_minor, fw_patch, 0xAA, 0xBB, 0xCC, 0, 0, 0, protocol};
}

TEST(Announcement, DecodesTheSixteenBytesAndZeroFillsShortOnes) {
  const auto full = datagram(5, 5, 1, 2);
  Announcement a = decode_announcement(full.data(), full.size());
  EXPECT_EQ(a.phone_addr_be, kPhoneBe);
  EXPECT_EQ(a.control_port_be, 0xE460u);  // 24804 in network order
  EXPECT_EQ(a.mac_or_version[0], 5);
  EXPECT_EQ(a.mac_or_version[5], 0xCC);
  EXPECT_EQ(a.protocol, 2);
  EXPECT_EQ(a.length, 16u);

  // A 6-byte datagram keeps the address and port and zero-fills the rest, so the firmware reads
  // 0.0.0 and the protocol reads 0.
  Announcement six = decode_announcement(full.data(), 6);
  EXPECT_EQ(six.phone_addr_be, kPhoneBe);
  EXPECT_EQ(six.mac_or_version[0], 0) << "firmware 0.0.0";
  EXPECT_EQ(six.protocol, 0) << "protocol 0 leads to the TCP roads";
  Announcement none = decode_announcement(full.data(), 0);
  EXPECT_EQ(none.phone_addr_be, 0u);
  // An empty datagram may come without a buffer (an empty vector's data()).
  EXPECT_EQ(decode_announcement(nullptr, 0).length, 0u);

  // Bytes past the sixteenth are ignored, so the protocol still comes from byte 15.
  std::vector<uint8_t> longer = full;
  longer.resize(40, 0x77);
  EXPECT_EQ(decode_announcement(longer.data(), longer.size()).protocol, 2);
}

TEST(Announcement, OnlyADatagramNamingItsOwnSenderCounts) {
  const auto d = datagram(5, 5, 0, 2);
  Announcement a = decode_announcement(d.data(), d.size());
  EXPECT_TRUE(is_trustworthy_announcement(a, kPhoneBe));
  EXPECT_FALSE(is_trustworthy_announcement(a, kOtherBe)) << "address field not the sender";
  Announcement zero_port = a;
  zero_port.control_port_be = 0;
  EXPECT_FALSE(is_trustworthy_announcement(zero_port, kPhoneBe));
  // An all-zero address, the broadcast address and a multicast address are refused even when they
  // equal the sender.
  for (uint32_t bad : {0u, 0xFFFFFFFFu, 0x010000E0u /* 224.0.0.1 */}) {
    Announcement b = a;
    b.phone_addr_be = bad;
    EXPECT_FALSE(is_trustworthy_announcement(b, bad)) << std::hex << bad;
  }
  // The loopback simulator address is accepted when it is also the sender.
  Announcement sim = a;
  sim.phone_addr_be = kLoopbackSimulatorBe;
  EXPECT_TRUE(is_trustworthy_announcement(sim, kLoopbackSimulatorBe));
}

TEST(Announcement, OldFirmwareByItsOui) {
  // Version bytes 0x00 0x1B 0x4F form the 24-bit value 0x001B4F. 0xFFFFFFFF is wider than 24 bits,
  // so no three bytes can equal it.
  auto d = datagram(0x00, 0x1B, 0x4F, 0);
  Announcement a = decode_announcement(d.data(), d.size());
  EXPECT_TRUE(is_old_firmware(a, 0x001B4F));
  EXPECT_FALSE(is_old_firmware(a, 0x001B4E));
  EXPECT_FALSE(is_old_firmware(a, 0xFFFFFFFFu)) << "the default matches nothing";
}

TEST(Announcement, FirmwareTestsCompareMajorAndMinorAsAPair) {
  struct Case {
    FirmwareVersion v;
    bool kalbo, new_xml, close_dialog;
  };
  // The kalbo load is exactly 5.3.0; the new XML starts at 5.4; closing the dialog starts at 5.5.
  // 6.0.1 counts as newer than 5.5 even though its minor 0 is below 5, which shows the pair
  // comparison.
  const Case cases[] = {
      {{5, 3, 0}, true, false, false},  {{5, 3, 1}, false, false, false}, {{5, 4, 2}, false, true, false},
      {{5, 5, 0}, false, true, true},   {{6, 0, 1}, false, true, true},   {{4, 9, 9}, false, false, false},
      {{0, 0, 0}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.v.major) << "." << int(c.v.minor) << "." << int(c.v.patch));
    EXPECT_EQ(is_kalbo_load(c.v), c.kalbo);
    EXPECT_EQ(uses_new_xml_format(c.v), c.new_xml);
    EXPECT_EQ(closes_pairing_dialog(c.v), c.close_dialog);
  }
}

}  // namespace
