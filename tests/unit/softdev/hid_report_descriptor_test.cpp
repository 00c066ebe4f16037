#include "softdev/hid/hid_report_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace zelto::softdev;

namespace {

// HID short items (HID 1.11, 6.2.2.2): the low two bits of the prefix give the data size.
constexpr uint8_t kSizeMask = 0x03;
constexpr uint8_t kTagTypeMask = 0xFC;
constexpr uint8_t kCollection = 0xA0;
constexpr uint8_t kEndCollection = 0xC0;
constexpr uint8_t kReportId = 0x84;
constexpr uint8_t kInput = 0x80;
constexpr uint8_t kOutput = 0x90;
constexpr uint8_t kFeature = 0xB0;
constexpr uint8_t kReportSize = 0x74;
constexpr uint8_t kReportCount = 0x94;
constexpr unsigned kDataBytes[] = {0, 1, 2, 4};

struct ReportBits {
  unsigned input = 0, output = 0, feature = 0;
};

// Walks the descriptor as a host parser does and adds up the bits each report declares, so a byte
// lost or doubled in the table shows as a broken item stream, an unbalanced collection or a report
// of the wrong size.
TEST(HidReportDescriptor, ParsesIntoTheDeclaredReports) {
  std::map<unsigned, ReportBits> reports;
  unsigned depth = 0, max_depth = 0, applications = 0, report_id = 0, size = 0, count = 0;
  std::size_t pos = 0;
  while (pos < hid_report_desc.size()) {
    const uint8_t prefix = hid_report_desc[pos];
    const unsigned n = kDataBytes[prefix & kSizeMask];
    ASSERT_LE(pos + 1 + n, hid_report_desc.size()) << "item at " << pos;
    unsigned value = 0;
    for (unsigned k = 0; k < n; ++k) value |= static_cast<unsigned>(hid_report_desc[pos + 1 + k]) << (8 * k);
    switch (prefix & kTagTypeMask) {
      case kCollection:
        if (depth == 0) ++applications;
        max_depth = std::max(max_depth, ++depth);
        break;
      case kEndCollection:
        ASSERT_GT(depth, 0u) << "item at " << pos;
        --depth;
        break;
      case kReportId:
        report_id = value;
        break;
      case kReportSize:
        size = value;
        break;
      case kReportCount:
        count = value;
        break;
      case kInput:
        reports[report_id].input += size * count;
        break;
      case kOutput:
        reports[report_id].output += size * count;
        break;
      case kFeature:
        reports[report_id].feature += size * count;
        break;
      default:
        break;
    }
    pos += 1 + n;
  }
  EXPECT_EQ(pos, HID_RPT_DESC_LEN);
  EXPECT_EQ(depth, 0u);
  EXPECT_EQ(applications, 3u);
  EXPECT_EQ(max_depth, 3u);  // the key pad sits in a collection of its own

  // Bytes after the report id, by kind.
  struct Expected {
    unsigned id, input, output, feature;
  };
  const Expected expected[] = {
      {0x01, 2, 0, 0}, {0x05, 1, 0, 0}, {0x06, 0, 1, 0}, {0x03, 0, 32, 0}, {0x04, 32, 0, 0}, {0x11, 0, 0, 4},
      {0x12, 0, 0, 4}, {0x13, 0, 1, 0}, {0x14, 0, 2, 0}, {0x15, 0, 17, 0}, {0x16, 0, 2, 0},
  };
  EXPECT_EQ(reports.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    ASSERT_TRUE(reports.count(e.id));
    EXPECT_EQ(reports[e.id].input, e.input * 8);
    EXPECT_EQ(reports[e.id].output, e.output * 8);
    EXPECT_EQ(reports[e.id].feature, e.feature * 8);
  }
  // The longest output report and its id fill the buffer the handlers copy output reports into.
  EXPECT_EQ(reports[HID_RPT_VENDOR_OUT].output / 8 + 1, kHidOutReportBytes);
}

}  // namespace
