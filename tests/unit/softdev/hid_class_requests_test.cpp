/*
 * Tests the HID interface's control request handling through the HidRequestsTest fixture, whose
 * request helper sends one control record while writer_ and log_ record the replies and log lines.
 * A parameter table gives, for each request, the return value (1 answered, 0 not), whether one
 * reply is written and with which data, and which log line must appear once. A second table asks
 * for the report descriptor under different pairing conditions and checks that the reply is
 * followed by the end of enumeration: the notify documents sent, the paired tray and a close
 * message posted to the main window. Further tests cover the echoed header fields, a failed write
 * and the full-level dump.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/pairing/pairing_session.h"
#include "softdev/soft_device.h"
#include "tests/support/installed_device_session.h"
#include "tests/unit/softdev/hid_requests_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

using namespace hid_requests_testing;

// Offset of number_of_packets in a request header.
constexpr std::size_t kNumberOfPacketsOffset = 32;

// ---------------------------------------------------------------------------------------------
// Requests: which ones are answered, and how

struct RequestCase {
  const char* name;
  ControlSetup setup;
  Bytes data;
  // result is what the handler returns: 1 when it wrote a reply, 0 when it left the request
  // unanswered.
  int result;
  int replies;  // 0 or 1
  // reply_data is the whole data stage expected after the header, and it is empty for status-only
  // replies.
  Bytes reply_data;
  // The log line must appear exactly once, and an empty string skips that check.
  const char* log_line;
};
// This lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTable : public HidRequestsTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTable, AnswersAsTheRequestAsks) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(request(c.setup, c.data), c.result);
  // ASSERT stops the case here, so header(0) below is never read from an empty record list.
  ASSERT_EQ(writer_.records().size(), static_cast<std::size_t>(c.replies));
  if (c.replies != 0) {
    const UsbipReplyHeader h = writer_.header(0);
    // The reply must echo the seqnum the fixture gave the request.
    EXPECT_EQ(h.seqnum, seqnum_);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.actual_length, c.reply_data.size());
    EXPECT_EQ(writer_.data(0), c.reply_data);
  }
  if (c.log_line[0] != '\0') {
    EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  }
}

// clang-format off
const RequestCase kRequestCases[] = {
    {"FeatureReport11", {kClassIn, HID_REQ_GET_REPORT, 0x0311, kHidIndex, 5}, {}, 1, 1, {0x11, 0x5E, 0x04, 0x02, 0x00}, "HID: Get Report"},
    {"FeatureReport12", {kClassIn, HID_REQ_GET_REPORT, 0x0312, kHidIndex, 5}, {}, 1, 1, {0x12, 0x02, 0x48, 0x21, 0x04}, ""},
    {"FeatureReportCutToWLength", {kClassIn, HID_REQ_GET_REPORT, 0x0311, kHidIndex, 2}, {}, 1, 1, {0x11, 0x5E}, ""},
    {"GetReportOfAnInputReportUnanswered", {kClassIn, HID_REQ_GET_REPORT, 0x0101, kHidIndex, 3}, {}, 0, 0, {}, ""},
    {"SetIdle", {kClassOut, HID_REQ_SET_IDLE, 0, kHidIndex, 0}, {}, 1, 1, {}, "HID: SET IDLE Request"},
    // Same bRequest as SET_IDLE, standard type: one byte, the interface's alternate setting.
    {"GetInterface", {kStandardIn, USB_REQ_GET_INTERFACE, 0, kHidIndex, 1}, {}, 1, 1, {0x00}, ""},
    // Same bRequest as GET_REPORT, standard type: not a feature report.
    {"ClearFeatureIsNoGetReport", {kStandardOut, USB_REQ_CLEAR_FEATURE, 0x0011, kHidIndex, 0}, {}, 1, 1, {},
     "Unhandled HID Class Specific request"},
    {"UnknownClassRequest", {kClassIn, 0x03, 0, kHidIndex, 1}, {}, 1, 1, {},
     "Need to handle this, But still continuing by replying the request"},
    {"OtherInterface", {kClassOut, HID_REQ_SET_IDLE, 0, 2, 0}, {}, 0, 0, {}, ""},
    {"HidDescriptor", {kStandardIn, USB_REQ_GET_DESCRIPTOR, 0x2100, kHidIndex, 9}, {}, 0, 0, {}, "HID: HID Descriptor"},
    {"PhysicalDescriptor", {kStandardIn, USB_REQ_GET_DESCRIPTOR, 0x2300, kHidIndex, 9}, {}, 0, 0, {}, "HID: Physical Descriptor"},
    {"OtherDescriptor", {kStandardIn, USB_REQ_GET_DESCRIPTOR, 0x0200, kHidIndex, 9}, {}, 0, 0, {}, "HID: Unsupported Descriptor"},
    {"LedReport", {kClassOut, HID_REQ_SET_REPORT, 0x0206, kHidIndex, 2}, {0x06, 0x01}, 1, 1, {}, ""},
    {"SetReportOfAnUnknownId", {kClassOut, HID_REQ_SET_REPORT, 0x0205, kHidIndex, 2}, {0x05, 0x10}, 0, 0, {},
     "HID: YET TO HANDLE THIS CLASS !!!!!!!!!!!!!!!!!!!!!"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Hid, RequestTable, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends the heartbeat report and then a display control report, each with number_of_packets 7 in
// its header. Only the first reply is expected to repeat that value; the second carries 0.
TEST_F(HidRequestsTest, VendorReportReplyRepeatsTheTransferFieldsOthersDoNot) {
  for (const Bytes& report : {heartbeat_report(), Bytes{HID_RPT_DISPLAY_CONTROL, 0x00}}) {
    // wValue puts the output report type (2, in the high byte per HID) above the report id taken
    // from the report's first byte, and wLength is the report's size.
    Bytes record =
        testing_support::control_record(++seqnum_,
                                        {kClassOut, HID_REQ_SET_REPORT, static_cast<uint16_t>(0x0200 | report[0]),
                                         kHidIndex, static_cast<uint16_t>(report.size())},
                                        report);
    // The field is four bytes big-endian at offset 32, so setting its last byte, offset 35, makes
    // its value 7.
    record[kNumberOfPacketsOffset + 3] = 7;  // big-endian on the wire
    EXPECT_EQ(process_hid_class_specific_requests(testing_support::InstalledDeviceSession(), writer_.writer(),
                                                  make_usb_request(record)),
              1);
  }
  ASSERT_EQ(writer_.records().size(), 2u);
  EXPECT_EQ(writer_.header(0).number_of_packets, 7u);
  EXPECT_EQ(writer_.header(1).number_of_packets, 0u);
}

TEST_F(HidRequestsTest, FailedWriteIsLoggedAndCountsAsUnanswered) {
  // Every write fails with system error 5, so SET_IDLE, which is otherwise answered with 1, must
  // return 0.
  writer_.fail_with(5);
  EXPECT_EQ(request({kClassOut, HID_REQ_SET_IDLE, 0, kHidIndex, 0}), 0);
  EXPECT_EQ(log_.count("Write dev failed"), 1);
}

// ---------------------------------------------------------------------------------------------
// Report descriptor: the end of the UC client's enumeration

struct DescriptorCase {
  const char* name;
  uint16_t wLength;
  // This is how many descriptor bytes the reply must carry: the smaller of wLength and the
  // 457-byte descriptor.
  std::size_t reply_bytes;
  // A nonzero value means a GRUU is held before the request, which adds the QoSDSCPValue document.
  int gruu_valid;
  int pair_mode;
  bool dialog_open;
  std::vector<std::string> bodies;
  // When set, the main window must receive IDM_CLOSE_PAIR_DLG and nothing else.
  bool closes_dialog;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class DescriptorTable : public HidRequestsTest, public ::testing::WithParamInterface<DescriptorCase> {};

// The test windows' procedure ignores every message, since the test drains the main window's queue
// itself.
intptr_t record_message(platform::Hwnd, uint32_t, uintptr_t, intptr_t) { return 0; }

TEST_P(DescriptorTable, RepliesThenCompletesTheEnumeration) {
  const DescriptorCase& c = GetParam();
  // The handler posts to the window stored in hMainWnd, so a real window is needed to read what
  // arrived.
  const platform::Hwnd window = platform::create_window("HidTestMain", "main", record_message);
  ASSERT_NE(window, 0u);
  desktop_events_->shell.hMainWnd.store(window);
  // With no dialog open, the stored handle is 0.
  const platform::Hwnd dialog = c.dialog_open ? platform::create_window("HidTestDlg", "dlg", record_message) : 0;
  desktop_events_->dialogs.hPairDlg.store(dialog);
  pairing_session().pair_mode.store(c.pair_mode);
  if (c.gruu_valid) hold_gruu("sip:gruu");

  // 0x22 in the high byte of wValue is the HID report descriptor type.
  EXPECT_EQ(request({kStandardIn, USB_REQ_GET_DESCRIPTOR, 0x2200, kHidIndex, c.wLength}), 1);

  ASSERT_EQ(writer_.records().size(), 1u);
  // For example, wLength 64 expects only bytes 0 to 63 of hid_report_desc, while wLength 0xFFFF
  // still gets all 457.
  EXPECT_EQ(writer_.data(0), Bytes(hid_report_desc.begin(), hid_report_desc.begin() + c.reply_bytes));
  EXPECT_EQ(soft_device().Soft_device_state.load(), ENUMERATING_COMPLETED);
  EXPECT_EQ(sent_bodies(), c.bodies);
  const TraySnapshot t = tray_snapshot(desktop_events_->tray);
  EXPECT_EQ(t.icon, IDI_TRAY_PAIRED);
  EXPECT_EQ(t.tip, kTipPaired);
  EXPECT_EQ(t.balloon, kBalloonPaired);

  // What the main window got: the close message (if any) before the marker posted now.
  constexpr uint32_t kMarker = platform::kWmUser + 1;
  // Messages the handler already posted queue ahead of this marker, so draining up to it collects
  // them and empties the queue.
  platform::post_message(window, kMarker, 0, 0);
  std::vector<uint32_t> messages;
  platform::Msg msg;
  while (platform::get_message(msg) && msg.message != kMarker) messages.push_back(msg.message);
  EXPECT_EQ(messages, c.closes_dialog ? std::vector<uint32_t>{IDM_CLOSE_PAIR_DLG} : std::vector<uint32_t>{});
  if (dialog != 0) platform::destroy_window(dialog);
  platform::destroy_window(window);
}

const std::vector<std::string> kEnumerated = {"<Notify>Enumerating Completed</Notify>\n",
                                              "<WebServerConfig></WebServerConfig>\n"};
// The third document is asked for only when a GRUU is held.
const std::vector<std::string> kEnumeratedWithDscp = {"<Notify>Enumerating Completed</Notify>\n",
                                                      "<WebServerConfig></WebServerConfig>\n",
                                                      "<QoSDSCPValue></QoSDSCPValue>\n"};
const DescriptorCase kDescriptorCases[] = {
    {"WholeDescriptor", 457, 457, 0, PAIR_MODE_AUTO, false, kEnumerated, false},
    {"LongerWLength", 0xFFFF, 457, 0, PAIR_MODE_AUTO, false, kEnumerated, false},
    // Control IN replies are cut to wLength; the enumeration still completes.
    {"ShortWLength", 64, 64, 0, PAIR_MODE_AUTO, false, kEnumerated, false},
    {"GruuHeldAsksForDscp", 457, 457, 1, PAIR_MODE_AUTO, false, kEnumeratedWithDscp, false},
    {"ManualPairingClosesTheDialog", 457, 457, 0, PAIR_MODE_MANUAL, true, kEnumerated, true},
    {"ManualWithoutDialog", 457, 457, 0, PAIR_MODE_MANUAL, false, kEnumerated, false},
    {"AutoLeavesTheDialog", 457, 457, 0, PAIR_MODE_AUTO, true, kEnumerated, false},
};
INSTANTIATE_TEST_SUITE_P(Hid, DescriptorTable, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidRequestsTest, DescriptorDumpAtFullLevelIsTheWrittenRecord) {
  LogCapture full(ZELTO_DBG_FULL);
  request({kStandardIn, USB_REQ_GET_DESCRIPTOR, 0x2200, kHidIndex, 457});
  const std::string text = full.text();
  EXPECT_EQ(full.count("DUMP O/P USB_REQ_GET_DESCRIPTOR : "), 1);
  // 505 is the 457 descriptor bytes plus the 48 header bytes ahead of them.
  EXPECT_EQ(full.count("len 505 report_desc_len 457 HID_RPT_DESC_LEN 457"), 1);
  // The record's 505 bytes as cells, the descriptor's first bytes right after the header.
  std::size_t cells = 0;
  // This counts every "0x" cell in the whole log text; GE tolerates cells from other lines.
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1)) ++cells;
  EXPECT_GE(cells, 505u);
  // The descriptor's opening bytes must appear as one contiguous run of cells.
  EXPECT_NE(text.find("0x05 0x0b 0x09 0x01 0xa1 0x01 0xa1 0x02 0x85 0x01"), std::string::npos);
}

}  // namespace
