#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "link/pairing/pair_mode.h"
#include "link/transport/ctl_link.h"
#include "link/transport/link_state.h"
#include "link/pairing/session_state.h"
#include "platform/ui/message_queue.h"
#include "shell/dialogs/dialog_common.h"
#include "shell/menu_ids.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "shell/window.h"
#include "softdev/audio/audio_flags.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/hid/hid_report_descriptor.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/link_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/phone_link_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/usb_records.h"

bool operator==(const HidRequest& a, const HidRequest& b) {
  return a.type == b.type && a.code == b.code && a.value == b.value;
}

namespace {

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// bmRequestType of the requests the UC client's host sends to the HID interface.
constexpr uint8_t kClassOut = 0x21;
constexpr uint8_t kClassIn = 0xA1;
constexpr uint8_t kStandardIn = 0x81;
constexpr uint8_t kStandardOut = 0x01;
constexpr uint16_t kHidIndex = 3;
// Offset of number_of_packets in a request header.
constexpr std::size_t kNumberOfPacketsOffset = 32;

std::vector<HidRequest> take_hid_requests() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  std::vector<HidRequest> out(hid_req_head.begin(), hid_req_head.end());
  hid_req_head.clear();
  return out;
}

GruuHandover gruu_snapshot() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  return gruu_handover;
}

void hold_gruu(const char* text) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  gruu_handover = GruuHandover{};
  std::strcpy(gruu_handover.gruu, text);
  gruu_handover.gruu_valid = 1;
  gruu_handover.gruu_send_status = SENT;
}

struct TraySnapshot {
  int icon;
  std::string tip, balloon;
};
TraySnapshot tray() {
  std::lock_guard<std::mutex> guard(tray_lock);
  return {nid.hIcon, nid.szTip, nid.szInfo};
}

// A vendor output report: report id, framing byte, then the rest (zero-filled to 33 bytes).
Bytes vendor_report(uint8_t framing, const Bytes& rest = {}) {
  Bytes b{HID_RPT_VENDOR_OUT, framing};
  b.insert(b.end(), rest.begin(), rest.end());
  b.resize(kHidOutReportBytes);
  return b;
}
Bytes heartbeat_report() { return vendor_report(VENDOR_CHUNK_ONLY | VENDOR_OUT_HEARTBEAT, {0x00, 0x00}); }

// Text report packets carrying `units` (UTF-16), 8 units a packet, the last flagged.
std::vector<Bytes> text_packets(const std::u16string& units) {
  std::vector<Bytes> out;
  constexpr std::size_t kUnitsPerPacket = 8;
  for (std::size_t i = 0; i < units.size(); i += kUnitsPerPacket) {
    const bool last = i + kUnitsPerPacket >= units.size();
    Bytes b{HID_RPT_TEXT, last ? kTextPacketLast : kTextPacketMore};
    for (std::size_t k = i; k < std::min(units.size(), i + kUnitsPerPacket); ++k) {
      b.push_back(static_cast<uint8_t>(units[k]));
      b.push_back(static_cast<uint8_t>(units[k] >> 8));
    }
    b.resize(18);
    out.push_back(b);
  }
  return out;
}

// Whether xmllint takes the document as well-formed.
bool well_formed(const std::string& doc) {
  std::FILE* p = popen("xmllint --noout - 2>/dev/null", "w");
  if (p == nullptr) return false;
  std::fwrite(doc.data(), 1, doc.size(), p);
  return pclose(p) == 0;
}

class HidRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing_support::attach_test_control_link();
    ASSERT_GE(peer_, 0);
    settings_->PLAYBACK_MODE_EN = 1;
    settings_->NOTIFY_MSG_EN = 1;
    reset_hid_report_protocol_state();
    take_hid_requests();
    {
      std::lock_guard<std::mutex> guard(hid_req_lock);
      gruu_handover = GruuHandover{};
    }
    {
      std::lock_guard<std::mutex> guard(tray_lock);
      nid = NotifyIconData{};
    }
    Soft_device_state.store(ENUMERATING);
    unpaired_countdown.store(0);
    suspend_state.store(0);
    spk_active.store(0);
    hb_missed_ticks.store(0);
    hb_seen.store(0);
    signin_window.store(0);
    pair_mode.store(PAIR_MODE_AUTO);
    hPairDlg.store(0);
  }
  void TearDown() override {
    ctl_socket.close();
    link_kind.store(LINK_NONE);
    if (peer_ >= 0) close(peer_);
    reset_hid_report_protocol_state();
    take_hid_requests();
    hPairDlg.store(0);
    hMainWnd.store(0);
  }

  int request(const ControlSetup& setup, const Bytes& data = {}) {
    const Bytes record = testing_support::control_record(++seqnum_, setup, data);
    return process_hid_class_specific_requests(writer_.writer(), make_usb_request(record));
  }
  int set_report(const Bytes& report) {
    return request({kClassOut, HID_REQ_SET_REPORT, static_cast<uint16_t>(0x0200 | report.at(0)), kHidIndex,
                    static_cast<uint16_t>(report.size())},
                   report);
  }

  // The bodies of the documents sent to the phone since the last call (framing lines removed).
  std::vector<std::string> sent_bodies() {
    std::vector<std::string> bodies;
    for (const std::string& doc : sent_documents()) {
      const std::size_t start = doc.find('\n', doc.find('\n') + 1) + 1;
      const std::size_t end = doc.rfind("</", doc.size() - 1);
      bodies.push_back(doc.substr(start, end - start));
    }
    return bodies;
  }
  std::vector<std::string> sent_documents() {
    return testing_support::split_xml_documents(testing_support::read_waiting(peer_));
  }

  RecordingWriter writer_;
  LogCapture log_{ZELTO_DBG_PACKET};
  int peer_ = -1;
  uint32_t seqnum_ = 0;
  SettingsScope settings_;
  DesktopEventsScope desktop_events_;
  ControlPhoneLinkScope phone_link_;
};

// ---------------------------------------------------------------------------------------------
// Requests: which ones are answered, and how

struct RequestCase {
  const char* name;
  ControlSetup setup;
  Bytes data;
  int result;
  int replies;  // 0 or 1
  Bytes reply_data;
  const char* log_line;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTable : public HidRequestsTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTable, AnswersAsTheRequestAsks) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(request(c.setup, c.data), c.result);
  ASSERT_EQ(writer_.records().size(), static_cast<std::size_t>(c.replies));
  if (c.replies != 0) {
    const UsbipReplyHeader h = writer_.header(0);
    EXPECT_EQ(h.seqnum, seqnum_);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.actual_length, c.reply_data.size());
    EXPECT_EQ(writer_.data(0), c.reply_data);
  }
  if (c.log_line[0] != '\0') {
    EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  }
}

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
INSTANTIATE_TEST_SUITE_P(Hid, RequestTable, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidRequestsTest, VendorReportReplyRepeatsTheTransferFieldsOthersDoNot) {
  for (const Bytes& report : {heartbeat_report(), Bytes{HID_RPT_DISPLAY_CONTROL, 0x00}}) {
    Bytes record = testing_support::control_record(
        ++seqnum_, {kClassOut, HID_REQ_SET_REPORT, static_cast<uint16_t>(0x0200 | report[0]), kHidIndex,
                    static_cast<uint16_t>(report.size())},
        report);
    record[kNumberOfPacketsOffset + 3] = 7;  // big-endian on the wire
    EXPECT_EQ(process_hid_class_specific_requests(writer_.writer(), make_usb_request(record)), 1);
  }
  ASSERT_EQ(writer_.records().size(), 2u);
  EXPECT_EQ(writer_.header(0).number_of_packets, 7u);
  EXPECT_EQ(writer_.header(1).number_of_packets, 0u);
}

TEST_F(HidRequestsTest, FailedWriteIsLoggedAndCountsAsUnanswered) {
  writer_.fail_with(5);
  EXPECT_EQ(request({kClassOut, HID_REQ_SET_IDLE, 0, kHidIndex, 0}), 0);
  EXPECT_EQ(log_.count("Write dev failed"), 1);
}

// ---------------------------------------------------------------------------------------------
// Report descriptor: the end of the UC client's enumeration

struct DescriptorCase {
  const char* name;
  uint16_t wLength;
  std::size_t reply_bytes;
  int gruu_valid;
  int pair_mode;
  bool dialog_open;
  std::vector<std::string> bodies;
  bool closes_dialog;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class DescriptorTable : public HidRequestsTest, public ::testing::WithParamInterface<DescriptorCase> {};

intptr_t record_message(platform::Hwnd, uint32_t, uintptr_t, intptr_t) { return 0; }

TEST_P(DescriptorTable, RepliesThenCompletesTheEnumeration) {
  const DescriptorCase& c = GetParam();
  const platform::Hwnd window = platform::create_window("HidTestMain", "main", record_message);
  ASSERT_NE(window, 0u);
  hMainWnd.store(window);
  const platform::Hwnd dialog = c.dialog_open ? platform::create_window("HidTestDlg", "dlg", record_message) : 0;
  hPairDlg.store(dialog);
  pair_mode.store(c.pair_mode);
  if (c.gruu_valid) hold_gruu("sip:gruu");

  EXPECT_EQ(request({kStandardIn, USB_REQ_GET_DESCRIPTOR, 0x2200, kHidIndex, c.wLength}), 1);

  ASSERT_EQ(writer_.records().size(), 1u);
  EXPECT_EQ(writer_.data(0), Bytes(hid_report_desc.begin(), hid_report_desc.begin() + c.reply_bytes));
  EXPECT_EQ(Soft_device_state.load(), ENUMERATING_COMPLETED);
  EXPECT_EQ(sent_bodies(), c.bodies);
  const TraySnapshot t = tray();
  EXPECT_EQ(t.icon, IDI_TRAY_PAIRED);
  EXPECT_EQ(t.tip, kTipPaired);
  EXPECT_EQ(t.balloon, kBalloonPaired);

  // What the main window got: the close message (if any) before the marker posted now.
  constexpr uint32_t kMarker = platform::kWmUser + 1;
  platform::post_message(window, kMarker, 0, 0);
  std::vector<uint32_t> messages;
  platform::Msg msg;
  while (platform::get_message(msg) && msg.message != kMarker) messages.push_back(msg.message);
  EXPECT_EQ(messages, c.closes_dialog ? std::vector<uint32_t>{IDM_CLOSE_PAIR_DLG} : std::vector<uint32_t>{});
  if (dialog != 0) platform::destroy_window(dialog);
  platform::destroy_window(window);
}

const std::vector<std::string> kEnumerated = {"<Notify>Enumerating Completed</Notify>\n", "<WebServerConfig></WebServerConfig>\n"};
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
  EXPECT_EQ(full.count("len 505 report_desc_len 457 HID_RPT_DESC_LEN 457"), 1);
  // The record's 505 bytes as cells, the descriptor's first bytes right after the header.
  std::size_t cells = 0;
  for (std::size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1)) ++cells;
  EXPECT_GE(cells, 505u);
  EXPECT_NE(text.find("0x05 0x0b 0x09 0x01 0xa1 0x01 0xa1 0x02 0x85 0x01"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Heartbeats

struct HeartbeatCase {
  const char* name;
  int32_t state_before;
  int32_t unpaired_before;
  int suspended;
  int32_t state_after;
  int32_t unpaired_after;
  std::vector<std::string> bodies;
  bool tray_paired;
  bool supervision_reset;  // hb_missed_ticks 0 and hb_seen 1
  bool gruu_refreshed;
};
void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

class HeartbeatTable : public HidRequestsTest, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(HeartbeatTable, IsAnsweredAndMovesTheSession) {
  const HeartbeatCase& c = GetParam();
  Soft_device_state.store(c.state_before);
  unpaired_countdown.store(c.unpaired_before);
  suspend_state.store(c.suspended);
  hb_missed_ticks.store(17);
  hold_gruu("sip:held");

  EXPECT_EQ(set_report(heartbeat_report()), 1);

  EXPECT_EQ(take_hid_requests(), (std::vector<HidRequest>{{hb_response, 0, kHidValueVendor}}));
  EXPECT_EQ(Soft_device_state.load(), c.state_after);
  EXPECT_EQ(unpaired_countdown.load(), c.unpaired_after);
  EXPECT_EQ(sent_bodies(), c.bodies);
  EXPECT_EQ(tray().icon, c.tray_paired ? IDI_TRAY_PAIRED : 0);
  if (c.tray_paired) {
    EXPECT_EQ(tray().tip, kTipPaired);
    EXPECT_EQ(tray().balloon, "");
  }
  EXPECT_EQ(hb_missed_ticks.load(), c.supervision_reset ? 0u : 17u);
  EXPECT_EQ(hb_seen.load(), c.supervision_reset ? 1 : 0);
  const GruuHandover g = gruu_snapshot();
  if (c.gruu_refreshed) {
    EXPECT_EQ(g.gruu_valid, 0);
    EXPECT_EQ(g.gruu[0], '\0');
    EXPECT_EQ(g.gruu_send_status, NOT_SENT);
    EXPECT_EQ(g.report_count, 0);
    EXPECT_EQ(g.gruu_send_offset, 0);
    EXPECT_EQ(g.gruu_request_countdown, 1);
  } else {
    EXPECT_EQ(g.gruu_valid, 1);
    EXPECT_STREQ(g.gruu, "sip:held");
    EXPECT_EQ(g.gruu_send_status, SENT);
  }
}

const std::vector<std::string> kPairedNotify = {"<Notify>Paired</Notify>\n"};
const HeartbeatCase kHeartbeatCases[] = {
    {"FirstAfterEnumeration", ENUMERATING, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"AfterEnumerationCompleted", ENUMERATING_COMPLETED, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"SigningOut", SIGNOUT_IN_PROGRESS, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"SignedOut", SIGNOUT, 0, 0, PAIRED, 0, kPairedNotify, true, true, true},
    {"AlreadyPaired", PAIRED, 0, 0, PAIRED, 0, {}, false, true, true},
    {"ZeltoModeIsNeverLeft", ZELTO_MODE, 0, 0, ZELTO_MODE, 0, {}, false, true, false},
    {"Suspended", ENUMERATING, 0, 1, ENUMERATING, 0, {}, false, false, false},
    {"JustUnpairedCountsDown", ENUMERATING, 2, 0, ENUMERATING, 1, {}, false, false, false},
    {"UnpairedWinsOverSuspend", PAIRED, 1, 1, PAIRED, 0, {}, false, false, false},
};
INSTANTIATE_TEST_SUITE_P(Hid, HeartbeatTable, ::testing::ValuesIn(kHeartbeatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidRequestsTest, GruuIsRefreshedAtTheFirstHeartbeatInPairedThenEveryFourth) {
  std::vector<int> refreshed_at;
  for (int beat = 1; beat <= 10; ++beat) {
    hold_gruu("sip:held");
    set_report(heartbeat_report());
    if (gruu_snapshot().gruu_valid == 0) refreshed_at.push_back(beat);
  }
  EXPECT_EQ(refreshed_at, (std::vector<int>{1, 5, 9}));
  EXPECT_EQ(log_.count("Sending gruu in paired mode send_gruu_to_lc=3"), 3);
  // Only the first one paired the session.
  EXPECT_EQ(sent_bodies(), kPairedNotify);
}

TEST_F(HidRequestsTest, HeartbeatWhoseNotifyCannotBeSentStillPairs) {
  close(peer_);
  peer_ = -1;
  set_report(heartbeat_report());
  EXPECT_EQ(Soft_device_state.load(), PAIRED);
  EXPECT_EQ(log_.count("failed to send response to IPP"), 1);
  EXPECT_EQ(gruu_snapshot().gruu_request_countdown, 1);
}

// ---------------------------------------------------------------------------------------------
// Other vendor messages

struct VendorCase {
  const char* name;
  uint8_t framing;
  std::vector<std::string> bodies;
  int signin_window_after;
  const char* log_line;
};
void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class VendorTable : public HidRequestsTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorTable, ActsOnTheMessageCode) {
  const VendorCase& c = GetParam();
  signin_window.store(1);
  EXPECT_EQ(set_report(vendor_report(c.framing)), 1);
  EXPECT_EQ(writer_.records().size(), 1u);
  EXPECT_EQ(sent_bodies(), c.bodies);
  EXPECT_EQ(signin_window.load(), c.signin_window_after);
  EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  EXPECT_TRUE(take_hid_requests().empty());
}

const VendorCase kVendorCases[] = {
    {"DismissSignInHelp", 0xC4, {"<DismissSignInHelp>\n</DismissSignInHelp>\n"}, 0, "HID Class Specific Request"},
    {"SignOutDeskphone", 0xC7, {"<DeskphoneSignout>\n</DeskphoneSignout>\n"}, 1, "signOutDeskphoneUser"},
    // Bits 5-4 are ignored.
    {"SignOutDeskphoneReservedBits", 0xF7, {"<DeskphoneSignout>\n</DeskphoneSignout>\n"}, 1, "signOutDeskphoneUser"},
    {"OtherCode", 0xC2, {}, 1, "Not Lync request"},
};
INSTANTIATE_TEST_SUITE_P(Hid, VendorTable, ::testing::ValuesIn(kVendorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Sign-in help credentials

// The chunks of one item: an only chunk when it fits, else first, middles and last.
std::vector<Bytes> credential_chunks(const std::string& item, uint16_t announced) {
  const auto length = Bytes{static_cast<uint8_t>(announced), static_cast<uint8_t>(announced >> 8)};
  constexpr uint8_t kCode = VENDOR_OUT_SIGNIN_CREDENTIALS;
  if (item.size() <= kVendorFirstPayloadBytes) {
    Bytes rest = length;
    rest.insert(rest.end(), item.begin(), item.end());
    return {vendor_report(VENDOR_CHUNK_ONLY | kCode, rest)};
  }
  std::vector<Bytes> out;
  Bytes first = length;
  first.insert(first.end(), item.begin(), item.begin() + kVendorFirstPayloadBytes);
  out.push_back(vendor_report(VENDOR_CHUNK_FIRST | kCode, first));
  for (std::size_t at = kVendorFirstPayloadBytes; at < item.size(); at += kVendorLaterPayloadBytes) {
    const std::size_t n = std::min(kVendorLaterPayloadBytes, item.size() - at);
    const bool last = at + n >= item.size();
    out.push_back(vendor_report((last ? VENDOR_CHUNK_LAST : VENDOR_CHUNK_MIDDLE) | kCode,
                                Bytes(item.begin() + at, item.begin() + at + n)));
  }
  return out;
}

std::string hex_cells(const std::string& text) {
  std::string out;
  char cell[8];
  for (unsigned char ch : text) {
    std::snprintf(cell, sizeof cell, "0x%02x ", ch);
    out += cell;
  }
  return out;
}

struct SignInCase {
  const char* name;
  std::string sip_uri, user, password;
  std::string expect_sip_uri, expect_user, expect_password;  // escaped (and cut)
};
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class SignInTable : public HidRequestsTest, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInTable, ThreeItemsMakeOneEscapedResponseAndNoneReachTheLog) {
  const SignInCase& c = GetParam();
  LogCapture full(ZELTO_DBG_FULL);
  signin_window.store(1);
  std::size_t chunks = 0;
  for (const std::string* item : {&c.sip_uri, &c.user, &c.password}) {
    for (const Bytes& chunk : credential_chunks(*item, static_cast<uint16_t>(item->size()))) {
      EXPECT_TRUE(sent_documents().empty()) << "sent before the last chunk";
      EXPECT_EQ(set_report(chunk), 1);
      ++chunks;
    }
  }
  EXPECT_EQ(writer_.records().size(), chunks);
  const std::vector<std::string> docs = sent_documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(well_formed(docs[0])) << docs[0];
  EXPECT_NE(docs[0].find("<SignInHelp>\n <AccountName sipuri=\"" + c.expect_sip_uri + "\" />\n<LoginCred username=\"" +
                         c.expect_user + "\" password=\"" + c.expect_password + "\" />\n</SignInHelp>\n"),
            std::string::npos)
      << docs[0];
  EXPECT_EQ(signin_window.load(), 0);

  const std::string log = full.text();
  EXPECT_EQ(full.count("HID: SET Report case 3 !!!!!!"), static_cast<int>(chunks));
  for (const std::string* item : {&c.sip_uri, &c.user, &c.password}) {
    const std::string probe = item->substr(0, std::min<std::size_t>(item->size(), 4));
    if (probe.size() == 4) {
      EXPECT_EQ(log.find(probe), std::string::npos) << probe;
    }
    EXPECT_EQ(log.find(hex_cells(probe)), std::string::npos) << probe;
  }

  // The slot index starts again: the next relay is a whole new one.
  for (const std::string item : {"a", "b", "c"})
    for (const Bytes& chunk : credential_chunks(item, 1)) set_report(chunk);
  const std::vector<std::string> again = sent_documents();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("sipuri=\"a\" />\n<LoginCred username=\"b\" password=\"c\""), std::string::npos) << again[0];
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// 200 bytes: a first chunk, five middle chunks and a last chunk; its length byte is 0xC8.
const std::string kLongUri = "sip:" + repeated("q", 187) + "@x.test<&";
const std::string kLongUriEscaped = "sip:" + repeated("q", 187) + "@x.test&lt;&amp;";
// 600 bytes announced: the item is cut at 511 bytes.
const std::string kOverLong = repeated("Lm", 300);
// Every character escapes to 5 bytes: the escaped text is cut after whole entities (102 of them).
const std::string kManyAmpersands = repeated("&", 200);

const SignInCase kSignInCases[] = {
    {"ThreeOnlyChunks", "sip:a@b.c", "u", "Pw<9&x", "sip:a@b.c", "u", "Pw&lt;9&amp;x"},
    {"ChunkedItem", kLongUri, "Us'er", "Qz\"r>", kLongUriEscaped, "Us&apos;er", "Qz&quot;r&gt;"},
    {"OverLongItemIsCut", kOverLong, "Ux", "Vy", kOverLong.substr(0, 511), "Ux", "Vy"},
    {"EscapesNeverSplitAnEntity", "sip:c@d", "Wk", kManyAmpersands, "sip:c@d", "Wk", repeated("&amp;", 102)},
};
INSTANTIATE_TEST_SUITE_P(Hid, SignInTable, ::testing::ValuesIn(kSignInCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidRequestsTest, LengthBytesAreUnsignedLittleEndian) {
  ASSERT_EQ(kLongUri.size(), 200u);
  const std::vector<Bytes> chunks = credential_chunks(kLongUri, 200);
  ASSERT_EQ(chunks.size(), 7u);
  EXPECT_EQ(chunks[0][2], 0xC8);
  for (const Bytes& chunk : chunks) set_report(chunk);
  EXPECT_EQ(log_.count("First Chunk len 200"), 1);
  EXPECT_EQ(log_.count("Middle Chunk"), 5);
  EXPECT_EQ(log_.count("Last Chunk"), 1);
}

// ---------------------------------------------------------------------------------------------
// Display texts

struct TextCase {
  const char* name;
  uint32_t playback;
  std::vector<uint8_t> fields;  // field selects in order, each with the select flag
  std::u16string text;
  std::vector<std::string> bodies;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextTable : public HidRequestsTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextTable, SendsTheCollectedTextUnderTheSelectedField) {
  const TextCase& c = GetParam();
  settings_->PLAYBACK_MODE_EN = c.playback;
  for (uint8_t field : c.fields) EXPECT_EQ(set_report({HID_RPT_FIELD_SELECT, field, kFieldSelectFlag}), 1);
  for (const Bytes& packet : text_packets(c.text)) {
    EXPECT_TRUE(sent_documents().empty());
    EXPECT_EQ(set_report(packet), 1);
  }
  EXPECT_EQ(sent_bodies(), c.bodies);
}

// 24 characters over two full packets and a last one of 8 code units, with two- and three-byte
// characters in UTF-8 and one that the phone's XML must see escaped.
const std::u16string kCaller = u"Ren\u00e9 M\u00fcller & Co \u20ac50 ok!";
const std::string kCallerUtf8 = "Ren\xc3\xa9 M\xc3\xbcller &amp; Co \xe2\x82\xac" "50 ok!";

const TextCase kTextCases[] = {
    {"OtherPartyName", 1, {6}, kCaller, {"<OtherPartyName>" + kCallerUtf8 + "</OtherPartyName>\n"}},
    {"LocalUserName", 1, {1}, u"Ann", {"<LocalUserName>Ann</LocalUserName>\n"}},
    // A surrogate pair is one four-byte character; a lone surrogate becomes U+FFFD.
    {"SurrogatePair", 1, {6}, u"a\U0001F600b", {"<OtherPartyName>a\xf0\x9f\x98\x80" "b</OtherPartyName>\n"}},
    {"LoneSurrogate", 1, {6}, u"a\xD83D" u"b", {"<OtherPartyName>a\xef\xbf\xbd" "b</OtherPartyName>\n"}},
    {"CallStatus", 1, {5}, u"Ringing", {"<CallStatus>Ringing</CallStatus>\n"}},
    {"OtherPartyNumber", 1, {11}, u"+15550100", {"<OtherPartyNumber>+15550100</OtherPartyNumber>\n"}},
    {"ReRouteModeOnlyLogs", 0, {6}, kCaller, {}},
    // A field without an element of its own is never sent under the previous field's kind.
    {"DurationAfterNameIsNotSent", 1, {6, 9}, u"00:42", {}},
    {"UnknownFieldAfterNameIsNotSent", 1, {6, 13}, u"x", {}},
    {"SilentFieldIsNotSent", 1, {1, 3}, u"y", {}},
    {"NoFieldSelectNothingCollected", 1, {}, u"lost", {}},
    // The text is kept to 255 code units.
    {"OverLongTextIsCut", 1, {6}, std::u16string(300, u'z'), {"<OtherPartyName>" + std::string(255, 'z') + "</OtherPartyName>\n"}},
    // 255 three-byte characters are 765 bytes: cut after 170 whole characters (510 bytes).
    {"OverLongUtf8IsCutOnACharacter", 1, {6}, std::u16string(255, u'\u20ac'),
     {"<OtherPartyName>" + repeated("\xe2\x82\xac", 170) + "</OtherPartyName>\n"}},
};
INSTANTIATE_TEST_SUITE_P(Hid, TextTable, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidRequestsTest, FieldSelectWithoutTheFlagStartsNoText) {
  set_report({HID_RPT_FIELD_SELECT, 6, 0x00});
  for (const Bytes& packet : text_packets(u"abc")) set_report(packet);
  EXPECT_TRUE(sent_documents().empty());
  EXPECT_EQ(log_.count("Other Party Name: "), 0);
}

TEST_F(HidRequestsTest, UnknownFieldIsLoggedAsAnError) {
  set_report({HID_RPT_FIELD_SELECT, 0, kFieldSelectFlag});
  EXPECT_EQ(log_.count("unknown hid out report for report id 20(0x14)"), 1);
}

// ---------------------------------------------------------------------------------------------
// Call state and mute icon

struct CallStateCase {
  uint8_t byte1;
  uint32_t playback;
  std::vector<std::string> bodies;
};

class CallStateTable : public HidRequestsTest, public ::testing::WithParamInterface<CallStateCase> {};

TEST_P(CallStateTable, FollowsTheDisplayControlValue) {
  const CallStateCase& c = GetParam();
  settings_->PLAYBACK_MODE_EN = c.playback;
  EXPECT_EQ(set_report({HID_RPT_DISPLAY_CONTROL, c.byte1}), 1);
  EXPECT_EQ(sent_bodies(), c.bodies);
}

std::vector<std::string> body(const char* element) {
  return {std::string("<") + element + "></" + element + ">\n"};
}
const CallStateCase kCallStateCases[] = {
    {0x00, 1, {}}, {0x08, 1, {}}, {0x10, 1, {}},
    {0x18, 1, body("LCOutgoingCall")}, {0x20, 1, body("LCIncomingCall")}, {0x28, 1, body("LCInCall")},
    {0x30, 1, body("LCHoldCall")}, {0x38, 1, body("LCEndCall")},
    // Only bits 3-6 count.
    {0x9F, 1, body("LCOutgoingCall")}, {0x87, 1, {}},
    {0x40, 1, {}}, {0x58, 1, {}}, {0x78, 1, {}},
    {0x28, 0, {}}, {0x38, 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Hid, CallStateTable, ::testing::ValuesIn(kCallStateCases));

struct MuteCase {
  uint8_t byte2;
  int speaker_active;
  uint32_t playback;
  std::vector<std::string> bodies;
};

class MuteTable : public HidRequestsTest, public ::testing::WithParamInterface<MuteCase> {};

TEST_P(MuteTable, FollowsTheMuteIconWhileTheSpeakerStreams) {
  const MuteCase& c = GetParam();
  settings_->PLAYBACK_MODE_EN = c.playback;
  spk_active.store(c.speaker_active);
  EXPECT_EQ(set_report({HID_RPT_ICON_CONTROL, 0x03, c.byte2}), 1);
  EXPECT_EQ(sent_bodies(), c.bodies);
}

const MuteCase kMuteCases[] = {
    {0x10, 1, 1, body("LCMute")}, {0x30, 1, 1, body("LCUnmute")},
    {0xDF, 1, 1, body("LCMute")},  // other bits ignored
    {0x00, 1, 1, {}}, {0x20, 1, 1, {}},
    {0x10, 0, 1, {}}, {0x30, 0, 1, {}},  // speaker stream idle
    {0x10, 1, 0, {}}, {0x30, 1, 0, {}},  // re-route mode
};
INSTANTIATE_TEST_SUITE_P(Hid, MuteTable, ::testing::ValuesIn(kMuteCases));

}  // namespace
