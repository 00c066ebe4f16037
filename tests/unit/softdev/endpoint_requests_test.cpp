/*
 * Drives process_endpoint_requests with class control requests addressed to endpoints, and checks
 * what it writes back and what it logs. Each request is built as a control record, passed through
 * make_usb_request and answered into a RecordingWriter, while a LogCapture collects the handler's
 * log lines during the call. The table test expects every request to get a header-only status
 * reply and return 1, whether the endpoint is known or not. The second test expects a failed write
 * to return 0 and to log one error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// These are bmRequestType values for the class type with an endpoint recipient, OUT (0x22) and IN
// (0xA2), as the USB standard defines them. wIndex then carries the endpoint address, so 0x82 is
// IN and 0x01 is OUT.
constexpr uint8_t kClassEndpointOut = 0x22;
constexpr uint8_t kClassEndpointIn = 0xA2;
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81;
constexpr uint16_t kSamplingFreqControl = 0x0100;

// The text of every line written, without its time stamp (and for error lines without the
// reporting function).
std::vector<std::string> texts(LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    // Error lines carry the reporting function in parentheses before the text, so the text starts
    // after the closing ") " and the +2 skips both characters.
    const auto err = line.find("Norvex ERR: (");
    if (err != std::string::npos) {
      out.push_back(line.substr(line.find(") ", err) + 2));
    } else {
      // 8 is the length of "Norvex: ", so the text starts right after that prefix.
      out.push_back(line.substr(line.find("Norvex: ") + 8));
    }
  }
  return out;
}

TEST(EndpointRequests, EveryRequestIsLoggedByItsEndpointAndAcknowledgedWithoutData) {
  struct Case {
    const char* name;
    ControlSetup setup;
    Bytes data;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"speaker rate set",
       {kClassEndpointOut, SET_CUR, kSamplingFreqControl, 0x01, 3},
       {0x80, 0x3E, 0x00},
       {"Ctrl request for ISOCH OUT endpoint", "80 3e 00"}},
      {"microphone rate set",
       {kClassEndpointOut, SET_CUR, kSamplingFreqControl, 0x82, 3},
       {0x40, 0x1F, 0x00},
       {"Ctrl request for ISOCH IN endpoint", "40 1f 00"}},
      {"short data stage: only what arrived",
       {kClassEndpointOut, SET_CUR, kSamplingFreqControl, 0x01, 3},
       {0xC0},
       {"Ctrl request for ISOCH OUT endpoint", "c0"}},
      {"longer data stage: the first three bytes",
       {kClassEndpointOut, SET_CUR, kSamplingFreqControl, 0x82, 4},
       {1, 2, 3, 4},
       {"Ctrl request for ISOCH IN endpoint", "01 02 03"}},
      {"rate read: no data stage, still a status reply",
       {kClassEndpointIn, GET_CUR, kSamplingFreqControl, 0x82, 3},
       {},
       {"Ctrl request for ISOCH IN endpoint"}},
      {"interrupt endpoint", {kClassEndpointIn, GET_CUR, 0, 0x83, 2}, {}, {"Ctrl request for Interrupt IN endpoint"}},
      {"unknown endpoint",
       {kClassEndpointOut, SET_CUR, kSamplingFreqControl, 0x05, 3},
       {1, 2, 3},
       {"Unknown Endpoint"}},
  };
  RecordingWriter writer;
  // It is bumped before each record, so the first case uses 41, and each reply must echo its own
  // case's number.
  uint32_t seqnum = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer.clear();
    const Bytes record = testing_support::control_record(++seqnum, c.setup, c.data);
    // A fresh capture per case, at the most verbose level, lets the data dump lines show and keeps
    // each case from seeing another case's lines.
    LogCapture log(ZELTO_DBG_VDBG);

    EXPECT_EQ(
        process_endpoint_requests(testing_support::InstalledDeviceSession(), writer.writer(), make_usb_request(record)),
        1);

    ASSERT_EQ(writer.records().size(), 1u);
    // The reply is the header alone, with no data after it, even for a SET_CUR whose data stage
    // was logged.
    EXPECT_EQ(writer.records()[0].size(), kUsbipHeaderBytes);
    EXPECT_EQ(writer.header(0).actual_length, 0u);
    EXPECT_EQ(writer.header(0).seqnum, seqnum);
    EXPECT_EQ(writer.header(0).status, 0u);
    EXPECT_EQ(texts(log), c.lines);
  }
}

TEST(EndpointRequests, AFailedReplyWriteIsLoggedAndReportedAsUnanswered) {
  RecordingWriter writer;
  // Every write reports system error 31, so the reply never goes out.
  writer.fail_with(31);
  const Bytes record = testing_support::control_record(7, {kClassEndpointIn, GET_CUR, 0, 0x83, 2});
  LogCapture log(ZELTO_DBG_ERR);
  EXPECT_EQ(
      process_endpoint_requests(testing_support::InstalledDeviceSession(), writer.writer(), make_usb_request(record)),
      0);
  EXPECT_EQ(log.count("Write dev failed"), 1);
}

}  // namespace
