// The UC client's reports, from the device's report table: the output reports it builds, the
// vendor message framing in both directions (the GRUU's chunks as the device sends them, with the
// 16-bit length), the caller texts as UTF-16LE packets, and the telephony keys it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vbus-host/uc_reports.h"

using namespace vbus;

namespace {

// Builds a report from the listed values and pads it with zero bytes up to size, so bytes({0x03,
// 0xC1, 0, 0}, 33) is 33 bytes long; a size of 0, or one smaller than the list, leaves the list's
// own length.
ReportBytes bytes(std::initializer_list<int> list, std::size_t size = 0) {
  ReportBytes b;
  for (int v : list) b.push_back(static_cast<uint8_t>(v));
  if (b.size() < size) b.resize(size, 0);
  return b;
}

// The device's vendor input reports for a message, written here from the framing table: a first
// chunk 04 (0x40|code) with the 16-bit length and 29 bytes, middle chunks (0x00|code) of 31 bytes
// while 31 or more remain, then a last chunk (0x80|code) with the rest, empty when none is left.
std::vector<ReportBytes> device_chunks(uint8_t code, const std::string& payload) {
  // Every report is 33 bytes with report id 0x04. A payload of 29 bytes or fewer still yields a
  // first chunk and then an empty last chunk, never a single 0xC0 chunk. For example, 30 bytes
  // give a first chunk of 29 and a last chunk of 1.
  std::vector<ReportBytes> out;
  ReportBytes first(33, 0);
  first[0] = 0x04;
  first[1] = static_cast<uint8_t>(0x40 | code);
  first[2] = static_cast<uint8_t>(payload.size() & 0xFF);
  first[3] = static_cast<uint8_t>(payload.size() >> 8);
  // The first chunk holds at most 29 payload bytes, because bytes 2 and 3 carry the length.
  std::size_t at = std::min<std::size_t>(29, payload.size());
  std::copy_n(payload.begin(), at, first.begin() + 4);
  out.push_back(first);
  while (true) {
    ReportBytes r(33, 0);
    r[0] = 0x04;
    // left is taken before this chunk's copy, so the flag says whether a full 31-byte chunk still
    // follows.
    const std::size_t left = payload.size() - at;
    r[1] = static_cast<uint8_t>((left >= 31 ? 0x00 : 0x80) | code);
    const std::size_t n = std::min<std::size_t>(31, left);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n, r.begin() + 2);
    at += n;
    out.push_back(r);
    // The loop stops after the chunk that had fewer than 31 bytes left. With 60 bytes the chunks
    // are 29, then a full middle chunk of 31, then an empty last chunk.
    if (left < 31) break;
  }
  return out;
}

// Yields n letters cycling through the alphabet, so text_of(28) ends in "zab" and every payload is
// plain ASCII.
std::string text_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

// The heartbeat is compared as a full 33-byte report. The other expected reports are as short as
// the builders make them, so any extra byte would fail the comparison.
TEST(UcReports, OutputReportsFollowTheReportTable) {
  struct Case {
    const char* name;
    ReportBytes report;
    ReportBytes expected;
  } cases[] = {
      {"heartbeat: only chunk, code 1, length 0", heartbeat_report(), bytes({0x03, 0xC1, 0x00, 0x00}, 33)},
      {"in call", display_control_report(CallState::kInCall), bytes({0x13, 0x28})},
      {"incoming", display_control_report(CallState::kIncoming), bytes({0x13, 0x20})},
      {"end", display_control_report(CallState::kEnd), bytes({0x13, 0x38})},
      {"other party name selected", field_select_report(DisplayField::kOtherPartyName), bytes({0x14, 0x06, 0x80})},
      {"other party number selected", field_select_report(DisplayField::kOtherPartyNumber), bytes({0x14, 0x0B, 0x80})},
      {"mute icon on", mute_icon_report(true), bytes({0x16, 0x00, 0x10})},
      {"mute icon off", mute_icon_report(false), bytes({0x16, 0x00, 0x30})},
      {"off-hook LED", led_report(true), bytes({0x06, 0x01})},
      {"LED off", led_report(false), bytes({0x06, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.report, c.expected) << c.name;
}

// Here the host sends with report id 0x03. Byte 1 is the position flag (0xC0 only chunk, 0x40
// first, 0x00 middle, 0x80 last) or'd with code 5. For example, 61 bytes split as 29 + 31 + 1 into
// three reports, and 200 bytes split as 29 + five times 31 + 16 into seven.
TEST(UcReports, VendorMessagesAreChunkedWithTheirLengthAndJoinedBackWhole) {
  struct Case {
    std::size_t length;
    std::vector<uint8_t> positions;  // byte 1 of each report, code 5
  } cases[] = {
      {0, {0xC5}},
      {29, {0xC5}},
      {30, {0x45, 0x85}},
      {60, {0x45, 0x85}},  // 29 + 31: the last chunk is full
      {61, {0x45, 0x05, 0x85}},
      {200, {0x45, 0x05, 0x05, 0x05, 0x05, 0x05, 0x85}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string payload = text_of(c.length);
    const auto reports = vendor_message_reports(kVendorCredentials, payload);
    ASSERT_EQ(reports.size(), c.positions.size());
    std::string joined;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const ReportBytes& r = reports[i];
      ASSERT_EQ(r.size(), 33u);
      EXPECT_EQ(r[0], 0x03);
      EXPECT_EQ(r[1], c.positions[i]);
      const bool head = i == 0;
      if (head) {
        // Only the first report carries the length, low byte first.
        EXPECT_EQ(r[2] | (r[3] << 8), static_cast<int>(c.length));
      }
      // Payload starts at byte 4 in the first report and at byte 2 in the others. The joined text
      // therefore also holds the zero padding of the last report.
      joined.append(r.begin() + (head ? 4 : 2), r.end());
    }
    EXPECT_EQ(joined.substr(0, c.length), payload);
    // Everything past the payload must be zero padding.
    EXPECT_EQ(joined.find_first_not_of('\0', c.length), std::string::npos);
  }
}

TEST(UcReports, TheGruuIsReassembledFromTheDevicesChunksByItsSixteenBitLength) {
  // The lengths sit on the chunk limits. 29 fills the first chunk, 60 and 91 end on a full middle
  // chunk with an empty last one, and 1023 needs the high byte of the length.
  for (std::size_t length : {1u, 28u, 29u, 60u, 71u, 91u, 300u, 1023u}) {
    SCOPED_TRACE(length);
    // The expected GRUU is the first length bytes of this text, so a length of 1 gives just "s".
    const std::string gruu = "sip:" + text_of(length - 1) + "x";
    const std::string expected = gruu.substr(0, length);
    auto chunks = device_chunks(kVendorGruuOrSignout, expected);
    VendorReassembler r;
    std::string error;
    std::optional<VendorMessage> m;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      m = r.feed(chunks[i].data(), chunks[i].size(), error);
      EXPECT_EQ(error, "");
      // The reassembler returns a message only for the chunk that completes it, never earlier.
      EXPECT_EQ(m.has_value(), i + 1 == chunks.size());
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, kVendorGruuOrSignout);
    EXPECT_EQ(m->payload, expected);
    EXPECT_STREQ(vendor_message_name(*m), "gruu");
  }
}

// One reassembler is reused across the cases below, so each error must leave it able to take the
// next report.
TEST(UcReports, ChunksOutOfOrderAreReportedAndDropped) {
  VendorReassembler r;
  std::string error;
  // 100 bytes become a first chunk of 29, two middle chunks of 31, and a last chunk of 9.
  const auto chunks = device_chunks(kVendorGruuOrSignout, text_of(100));
  // A middle chunk with no first chunk before it.
  EXPECT_FALSE(r.feed(chunks[1].data(), chunks[1].size(), error));
  EXPECT_EQ(error, "a middle or last chunk without a first chunk");
  // A last chunk that leaves bytes missing.
  EXPECT_FALSE(r.feed(chunks[0].data(), chunks[0].size(), error));
  EXPECT_FALSE(r.feed(chunks.back().data(), chunks.back().size(), error));
  // The 71 is 100 minus the 29 bytes the first chunk delivered.
  EXPECT_EQ(error, "the last chunk came with 71 bytes still missing");
  // A short report, and an only chunk announcing more than it holds.
  EXPECT_FALSE(r.feed(chunks[0].data(), 3, error));
  EXPECT_EQ(error, "a vendor input report of 3 bytes");
  // An only chunk (0xC0 flag) has room for 29 payload bytes, so announcing 30 is refused.
  const ReportBytes too_long = bytes({0x04, 0xC2, 30, 0}, 33);
  EXPECT_FALSE(r.feed(too_long.data(), too_long.size(), error));
  EXPECT_EQ(error, "an only chunk announces 30 bytes");
}

// Each case is a single only chunk fed to a fresh reassembler. The name depends on the payload as
// well as the code: the two 0xC3 cases differ only in their four payload bytes.
TEST(UcReports, DeviceVendorMessagesAreNamedAsTheUcClientUnderstandsThem) {
  struct Case {
    ReportBytes report;
    const char* name;
  } cases[] = {
      {bytes({0x04, 0xC1, 0x02, 0x00}, 33), "heartbeat_answer"},
      {bytes({0x04, 0xC3, 0x04, 0x00, 0, 0, 0, 0}, 33), "signin_request"},
      {bytes({0x04, 0xC6, 0x04, 0x00}, 33), "signin_limited"},
      {bytes({0x04, 0xC3, 0x04, 0x00, 0x05, 0x40, 0x00, 0x80}, 33), "signin_failed"},
      {bytes({0x04, 0xC2, 0x00, 0x00}, 33), "signout_request"},
      {bytes({0x04, 0xC4, 0x00, 0x00}, 33), "dismiss_signin"},
      {bytes({0x04, 0xC9, 0x00, 0x00}, 33), "unknown"},
  };
  for (const auto& c : cases) {
    VendorReassembler r;
    std::string error;
    const auto m = r.feed(c.report.data(), c.report.size(), error);
    ASSERT_TRUE(m) << c.name << " " << error;
    EXPECT_STREQ(vendor_message_name(*m), c.name);
  }
}

// Byte 1 carries the hook, mute, flash and redial keys, and byte 2 a dial key numbered one above
// its digit, so 0x0A is key_9. 0x03 names on_hook alone, while 0x11 gives off_hook and mute
// together.
TEST(UcReports, TelephonyReportsGiveTheKeyNames) {
  struct Case {
    ReportBytes report;
    std::vector<std::string> keys;
  } cases[] = {
      {bytes({0x01, 0x00, 0x00}), {}},
      {bytes({0x01, 0x01, 0x00}), {"off_hook"}},
      {bytes({0x01, 0x03, 0x00}), {"on_hook"}},
      {bytes({0x01, 0x10, 0x00}), {"mute"}},
      {bytes({0x01, 0x04, 0x00}), {"flash"}},
      {bytes({0x01, 0x08, 0x00}), {"redial"}},
      {bytes({0x01, 0x00, 0x01}), {"key_0"}},
      {bytes({0x01, 0x00, 0x06}), {"key_5"}},
      {bytes({0x01, 0x00, 0x0B}), {"key_star"}},
      {bytes({0x01, 0x00, 0x0C}), {"key_pound"}},
      {bytes({0x01, 0x11, 0x0A}), {"off_hook", "mute", "key_9"}},
  };
  for (const auto& c : cases) {
    const auto in = decode_telephony(c.report.data(), c.report.size());
    ASSERT_TRUE(in);
    EXPECT_EQ(key_names(*in), c.keys) << hex(c.report.data(), c.report.size());
  }
  const ReportBytes vendor = bytes({0x04, 0x01, 0x00});
  // Report id 0x04 is not a telephony report, so nothing is decoded.
  EXPECT_FALSE(decode_telephony(vendor.data(), vendor.size()));
}

// 24 letters make three packets of 8 UTF-16 units, each 18 bytes: id 0x15, flag byte, then 16 data
// bytes. Byte 2 is the low byte of a packet's first unit, so packet 2 starts with 'a' + 16, that
// is 'q'.
TEST(UcReports, CallerTextsGoAsUtf16PacketsOfEightUnitsWithTheLastFlagOnTheLast) {
  const auto reports = text_reports(text_of(24));
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].size(), 18u);
    EXPECT_EQ(reports[i][0], 0x15);
    EXPECT_EQ(reports[i][1], i == 2 ? 0x80 : 0x00);
    EXPECT_EQ(reports[i][2], 'a' + (8 * i) % 26);
    EXPECT_EQ(reports[i][3], 0);
  }
  // Non-ASCII: é is one unit, a character beyond the BMP a surrogate pair; an empty text is one
  // empty last packet.
  EXPECT_EQ(utf16le_from_utf8("\xC3\xA9"), std::string("\xE9\x00", 2));
  // Each unit is written low byte first.
  EXPECT_EQ(utf16le_from_utf8("\xF0\x9F\x93\x9E"), std::string("\x3D\xD8\xDE\xDC", 4));
  const auto empty = text_reports("");
  ASSERT_EQ(empty.size(), 1u);
  // An empty text still yields one packet with the last flag set and all 16 data bytes zero.
  EXPECT_EQ(empty[0], bytes({0x15, 0x80}, 18));
}
