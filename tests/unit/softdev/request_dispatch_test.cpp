// The dispatch of the requests the link thread reads: routing by endpoint and recipient bits, the
// sequence checks, and the stall of control requests that nobody answered.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_throttle.h"
#include "common/shared_lists.h"
#include "platform/os/clock.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/device/descriptors.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

constexpr uint8_t kDeviceIn = 0x80;
constexpr ControlSetup kGetConfiguration{kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1};
// A string index without a descriptor: the standard handler leaves it unanswered.
constexpr ControlSetup kGetString2{kDeviceIn, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8 | 2, 0x0409, 255};

const char* const kHandlerLines[] = {"process_audio_class_specific_requests", "process_hid_class_specific_requests",
                                     "process_endpoint_requests", "process_standard_device_requests"};

int info_lines(LogCapture& log, const std::string& text) {
  int n = 0;
  const std::string tail = "Norvex: " + text;
  for (const auto& l : log.lines())
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  return n;
}

class RequestDispatch : public ::testing::Test {
 protected:
  RequestDispatch() { soft_device().first_req_seen = 1; }

  int run(const Bytes& record) { return process_dev_data(*plug_, rec_.writer(), record); }
  // The next plug-in, as a new session makes it.
  void plug_in_again() { plug_ = std::make_unique<testing_support::InstalledDeviceSession>(); }

  SoftDeviceScope soft_device_;
  RecordingWriter rec_;
  SettingsScope settings_;
  std::unique_ptr<testing_support::InstalledDeviceSession> plug_ =
      std::make_unique<testing_support::InstalledDeviceSession>();
};

TEST_F(RequestDispatch, ControlRequestsGoByTheRecipientBitsAndTheInterface) {
  struct Case {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wIndex;
    const char* handler_line;  // nullptr: no handler
  };
  const Case cases[] = {
      {0x21, 0x01, 0x0000, "process_audio_class_specific_requests"},  // class, interface 0
      {0xA1, 0x81, 0x0002, "process_audio_class_specific_requests"},
      {0x21, 0x01, 0x0301, "process_audio_class_specific_requests"},                   // only the low byte counts
      {0x01, USB_REQ_SET_INTERFACE, 0x0001, "process_audio_class_specific_requests"},  // standard, to an interface
      {0x03, 0x01, 0x0000, "process_audio_class_specific_requests"},                   // recipient "other": bit 0 set
      {0x21, 0x09, 0x0003, "process_hid_class_specific_requests"},
      {0x81, USB_REQ_GET_DESCRIPTOR, 0x0003, "process_hid_class_specific_requests"},  // the report descriptor
      {0x02, USB_REQ_CLEAR_FEATURE, 0x0081, "process_endpoint_requests"},
      {0x22, 0x01, 0x0001, "process_endpoint_requests"},
      {0x80, USB_REQ_GET_CONFIGURATION, 0x0000, "process_standard_device_requests"},
      {0xC0, USB_REQ_GET_CONFIGURATION, 0x0000, "process_standard_device_requests"},  // type bits ignored
      {0x21, 0x01, 0x0004, nullptr},
      {0x81, USB_REQ_GET_DESCRIPTOR, 0x00FF, nullptr},
  };
  uint32_t seqnum = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<int>(c.bmRequestType) << " wIndex " << c.wIndex);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    const int result = run(testing_support::control_record(++seqnum, {c.bmRequestType, c.bRequest, 0, c.wIndex, 1}));
    for (const char* line : kHandlerLines)
      EXPECT_EQ(info_lines(log, line), c.handler_line != nullptr && std::string(line) == c.handler_line ? 1 : 0)
          << line;
    // Whatever the handler did, the host gets exactly one answer.
    ASSERT_EQ(rec_.records().size(), 1u);
    EXPECT_EQ(rec_.header(0).seqnum, seqnum);
    if (c.handler_line == nullptr) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(rec_.header(0).status, kUsbipStatusStall);
      EXPECT_EQ(log.count("ERR: "), 0);
    }
  }
}

TEST_F(RequestDispatch, EndpointRequestsGoByEpAndAreNeverStalled) {
  struct Case {
    uint32_t ep, direction;
    const char* line;  // level-5 line after the handler
  };
  const Case cases[] = {{kEpInterruptIn, 1, nullptr}, {kEpIsochOut, 0, "Isoch OUT"}, {kEpIsochIn, 1, "Isoch IN"}};
  uint32_t seqnum = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ep);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    EXPECT_GE(run(testing_support::endpoint_record(++seqnum, c.ep, c.direction, 0, {}, 0)), 0);
    EXPECT_TRUE(rec_.records().empty());
    if (c.line != nullptr) {
      EXPECT_EQ(info_lines(log, c.line), 1);
    }
    for (const char* line : kHandlerLines) EXPECT_EQ(log.count(line), 0);
    EXPECT_EQ(log.count("Not valid endpoint req"), 0);
  }
}

// A host that keeps asking without reading is refused past the bound: the list stops growing, every
// refused request is answered at once, and the log grows by a bounded number of lines.
TEST_F(RequestDispatch, InterruptRequestsBeyondTheBoundAreRefusedAtOnce) {
  constexpr uint32_t kBeyond = 300;
  constexpr uint32_t kDirectionIn = 1;
  constexpr uint32_t kReportBytes = 64;
  // All of it within one second of a clock of the test's own, later than any line logged before.
  platform::ManualClock manual(platform::tick_ms() + 1000);
  platform::set_clock(&manual);
  struct RealClockAfterwards {
    ~RealClockAfterwards() { platform::set_clock(nullptr); }
  } restore;
  uint32_t seqnum = 0;
  auto interrupt_request = [&] {
    return run(testing_support::endpoint_record(++seqnum, kEpInterruptIn, kDirectionIn, kReportBytes, {}, 0));
  };
  auto pending = [] { return soft_device().interrupt_requests.size(); };
  LogCapture log(ZELTO_DBG_ERR);
  for (uint32_t i = 0; i < kMaxPendingInterruptRequests; ++i) EXPECT_EQ(interrupt_request(), 0);
  EXPECT_TRUE(rec_.records().empty()) << "requests within the bound wait for their report";
  for (uint32_t i = 0; i < kBeyond; ++i) EXPECT_EQ(interrupt_request(), 0);

  EXPECT_EQ(pending(), kMaxPendingInterruptRequests);
  {
    const std::vector<PendingInterruptRequest> waiting = soft_device().interrupt_requests.snapshot();
    EXPECT_EQ(waiting.front().header.seqnum, 1u) << "the oldest ones stay";
    EXPECT_EQ(waiting.back().header.seqnum, kMaxPendingInterruptRequests);
  }
  ASSERT_EQ(rec_.records().size(), kBeyond);
  for (uint32_t i = 0; i < kBeyond; ++i) {
    SCOPED_TRACE(i);
    UsbipReplyHeader expected;
    expected.command = kUsbipCmdSubmit + kUsbipReplyCommandOffset;
    expected.seqnum = static_cast<uint32_t>(kMaxPendingInterruptRequests + 1 + i);
    expected.direction = kDirectionIn;
    expected.ep = kEpInterruptIn;
    expected.status = kUsbipStatusNoRoom;
    ASSERT_EQ(rec_.header(i), expected);
    ASSERT_EQ(rec_.records()[i].size(), kUsbipHeaderBytes);
  }
  EXPECT_LT(kUsbipStatusNoRoom, 0);
  EXPECT_NE(kUsbipStatusNoRoom, kUsbipStatusStall) << "the endpoint is not halted";
  const int lines = log.count("(process_interrupt_in_requests:");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(kOutsideInputMaxPerSecond));

  // Once a reply made room, the next request waits again.
  soft_device().interrupt_requests.drop_oldest();
  rec_.clear();
  EXPECT_EQ(interrupt_request(), 0);
  EXPECT_TRUE(rec_.records().empty());
  EXPECT_EQ(pending(), kMaxPendingInterruptRequests);
}

TEST_F(RequestDispatch, InvalidEndpointIsLoggedAndStalledAndTheNextRequestIsAnswered) {
  for (uint32_t ep : {4u, 5u, 7u, 0x80000000u}) {
    SCOPED_TRACE(ep);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    EXPECT_EQ(run(testing_support::endpoint_record(40, ep, 0, 8, Bytes(8, 0xAA))), -1);
    EXPECT_EQ(log.count("Not valid endpoint req"), 1);
    ASSERT_EQ(rec_.records().size(), 1u);
    EXPECT_EQ(rec_.header(0).status, kUsbipStatusStall);
    EXPECT_EQ(rec_.header(0).seqnum, 40u);
    EXPECT_EQ(rec_.header(0).actual_length, 0u);
    EXPECT_EQ(rec_.records()[0].size(), kUsbipHeaderBytes);

    EXPECT_EQ(run(testing_support::control_record(41, kGetConfiguration)), 1);
    ASSERT_EQ(rec_.records().size(), 2u);
    EXPECT_EQ(rec_.data(1), Bytes{1});
  }
}

TEST_F(RequestDispatch, UnansweredControlRequestIsStalledEvenAfterAnAnsweredOne) {
  LogCapture log(ZELTO_DBG_VDBG);
  EXPECT_EQ(run(testing_support::control_record(1, kGetConfiguration)), 1);
  EXPECT_EQ(run(testing_support::control_record(2, kGetString2)), 0);
  EXPECT_EQ(run(testing_support::control_record(3, {kDeviceIn, USB_REQ_GET_INTERFACE, 0, 7, 1})), 0);
  ASSERT_EQ(rec_.records().size(), 3u);
  EXPECT_EQ(rec_.header(0).status, 0);
  for (std::size_t i : {1u, 2u}) {
    UsbipReplyHeader expected;
    expected.command = 3;
    expected.seqnum = static_cast<uint32_t>(i + 1);
    expected.status = kUsbipStatusStall;
    EXPECT_EQ(rec_.header(i), expected);
    EXPECT_EQ(rec_.records()[i].size(), kUsbipHeaderBytes);
  }
}

TEST_F(RequestDispatch, ShortRecordIsDroppedWithAnErrorLine) {
  const Bytes full = testing_support::control_record(9, kGetConfiguration);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kUsbipHeaderBytes - 1}) {
    SCOPED_TRACE(size);
    LogCapture log(ZELTO_DBG_VDBG);
    EXPECT_EQ(process_dev_data(*plug_, rec_.writer(), std::span<const uint8_t>(full.data(), size)), -1);
    EXPECT_TRUE(rec_.records().empty());
    EXPECT_EQ(log.count("shorter than its header"), 1);
    EXPECT_EQ(plug_->state.last_seqnum.load(), 0u);
  }
}

TEST_F(RequestDispatch, UnknownCommandIsLoggedOnALineOfItsOwnAndStillProcessed) {
  Bytes record = testing_support::control_record(5, kGetConfiguration);
  record[3] = 2;  // command 2, big-endian
  LogCapture log(ZELTO_DBG_VDBG);
  EXPECT_EQ(run(record), 1);
  ASSERT_EQ(rec_.records().size(), 1u);
  EXPECT_EQ(rec_.header(0).command, 4u);
  EXPECT_EQ(rec_.data(0), Bytes{1});
  // The line ends after its text: the next line is one of its own.
  int lines = 0;
  for (const auto& l : log.lines()) {
    if (l.find("command not recognized in packet header: 2") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(l.find("Norvex", l.find("Norvex") + 1), std::string::npos) << l;
  }
  EXPECT_EQ(lines, 1) << log.text();
}

TEST_F(RequestDispatch, SequenceChecksOnlyLog) {
  enum Start { kSameSession, kNewSession, kNewRun };
  struct Step {
    Start start;
    uint32_t seqnum;
    const char* info;   // level-4 line, or nullptr
    const char* error;  // error line, or nullptr
  };
  const Step steps[] = {
      {kNewRun, 7, "first req 7", "It can't be: May be first packet"},
      {kSameSession, 8, nullptr, nullptr},
      {kSameSession, 11, nullptr, "req missing old 8 recvd 11"},
      {kSameSession, 10, nullptr, "recvd old packet old 11 recv 10"},
      {kSameSession, 10, nullptr, "It can't be: May be first packet"},
      {kSameSession, 3, nullptr, "recvd old packet old 10 recv 3"},
      {kSameSession, 5, nullptr, "req missing old 3 recvd 5"},
      {kSameSession, 0xFFFFFFFF, nullptr, "req missing old 5 recvd -1"},
      // Below the last number only the old-packet line, even where the gap test would wrap.
      {kSameSession, 6, nullptr, "recvd old packet old -1 recv 6"},
      // A later plug-in starts from 0 with the first request already seen.
      {kNewSession, 5, nullptr, "req missing old 0 recvd 5"},
      {kNewSession, 1, nullptr, nullptr},
      {kNewSession, 0, nullptr, "It can't be: May be first packet"},
      {kNewRun, 0, "first req 0", "It can't be: May be first packet"},
  };
  // Each step in a second of program time of its own: the lines are throttled per second, and
  // other requests of this run may have taken the real second's share.
  testing_support::ManualClockScope program_time(1000);
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.start << " seqnum " << s.seqnum);
    program_time.clock().advance(1000);
    if (s.start != kSameSession) plug_in_again();
    if (s.start == kNewRun) soft_device().first_req_seen = 0;
    LogCapture log(ZELTO_DBG_DBG);
    rec_.clear();
    EXPECT_EQ(run(testing_support::control_record(s.seqnum, kGetConfiguration)), 1);
    // Processed whatever the checks said.
    ASSERT_EQ(rec_.records().size(), 1u);
    EXPECT_EQ(rec_.header(0).seqnum, s.seqnum);
    EXPECT_EQ(plug_->state.last_seqnum.load(), s.seqnum);
    EXPECT_EQ(soft_device().first_req_seen.load(), 1u);
    EXPECT_EQ(log.count("first req"), s.info != nullptr ? 1 : 0);
    if (s.info != nullptr) {
      EXPECT_EQ(info_lines(log, s.info), 1);
    }
    EXPECT_EQ(log.count("ERR: "), s.error != nullptr ? 1 : 0) << log.text();
    if (s.error != nullptr) {
      EXPECT_EQ(log.count(std::string(") ") + s.error), 1) << log.text();
    }
  }
}

}  // namespace
