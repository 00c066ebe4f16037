// HID report descriptors read item by item: the reports they declare and the faults a host rejects.
#include <gtest/gtest.h>

#include "tests/unit/vbushost/fake_device.h"
#include "tools/vbus-host/hid_report.h"

using namespace vbus;

TEST(HidReport, ListsEachReportIdWithItsKindAndSize) {
  Checks checks;
  // The speakerphone descriptor yields three reports: report 1 input is 2 key bits plus 6 padding
  // bits, and report 2 declares both an Input and an Output item, each 8 bits times 32 = 32 bytes.
  const auto d = parse_report_descriptor(vbus_test::SpeakerphoneDescriptors::report(), checks);
  // The streamed message is evaluated only when the expectation fails, so front() is reached only
  // when failed holds an entry.
  EXPECT_TRUE(checks.failed.empty()) << checks.failed.front();
  ASSERT_EQ(d.reports.size(), 3u);
  EXPECT_EQ(d.reports[0].id, 1);
  EXPECT_EQ(d.reports[0].kind, ReportKind::kInput);
  EXPECT_EQ(d.reports[0].bits, 8u);  // two key bits and six of padding
  EXPECT_EQ(d.reports[1].id, 2);
  EXPECT_EQ(d.reports[1].bytes(), 32u);
  EXPECT_EQ(d.reports[2].kind, ReportKind::kOutput);
  EXPECT_EQ(d.reports[2].bytes(), 32u);
  // Push and Pop restore the report size and count.
  Checks pushed;
  // Trace: size 8 and count 2 are pushed, count becomes 16, and the Output is 8×16 bits = 16
  // bytes; Pop restores count 2, so the Feature is 16 bits = 2 bytes.
  const auto p = parse_report_descriptor(
      std::vector<uint8_t>{0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0xA4, 0x95, 0x10, 0x91, 0x02, 0xB4, 0xB1, 0x02, 0xC0},
      pushed);
  EXPECT_TRUE(pushed.failed.empty());
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_EQ(p.reports[0].bytes(), 16u);
  EXPECT_EQ(p.reports[1].kind, ReportKind::kFeature);
  EXPECT_EQ(p.reports[1].bytes(), 2u);
}

TEST(HidReport, FaultsOfTheItemStreamAreReported) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  // In the cut items, the prefix's low two bits give the data length: 0x26 wants two bytes but has
  // one, and 0x27 wants four but has three.
  const Case cases[] = {
      {"open collection", {0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, "collection(s) left open"},
      {"end without collection", {0xA1, 0x01, 0x81, 0x02, 0xC0, 0xC0}, "End Collection without a Collection"},
      {"item cut", {0xA1, 0x01, 0x81, 0x02, 0xC0, 0x26, 0xFF}, "runs past the end"},
      {"four-byte item cut", {0xA1, 0x01, 0x81, 0x02, 0xC0, 0x27, 0, 0, 0}, "runs past the end"},
      {"report id zero", {0xA1, 0x01, 0x85, 0x00, 0x81, 0x02, 0xC0}, "report id 0"},
      {"pop without push", {0xA1, 0x01, 0xB4, 0x81, 0x02, 0xC0}, "Pop without Push"},
      {"data before the first id",
       {0xA1, 0x01, 0x81, 0x02, 0x85, 0x01, 0x81, 0x02, 0xC0},
       "before the first Report ID"},
      {"data outside a collection", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, "outside any collection"},
      {"no report at all", {0xA1, 0x01, 0xC0}, "declares no report"},
  };
  for (const auto& c : cases) {
    Checks checks;
    parse_report_descriptor(c.bytes, checks);
    bool found = false;
    // A case passes when any failure text contains its reason, so other failures from the same
    // bytes are tolerated.
    for (const auto& f : checks.failed) found = found || f.find(c.reason) != std::string::npos;
    EXPECT_TRUE(found) << c.name;
  }
}
