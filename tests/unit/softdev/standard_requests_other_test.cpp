// The standard requests other than descriptors (configuration, interface, status and those only
// acknowledged), the full-level dumps of written replies, and failed writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usb_request.h"
#include "tests/unit/softdev/standard_requests_fixture.h"

using namespace standard_requests_testing;
using namespace zelto::common;
using namespace zelto::softdev;

namespace {

// Each case sends one request that is not a string or device descriptor read, then checks the
// result, the whole reply against a header built for the same request, and which log lines
// appeared.
TEST_F(StandardRequests, OtherRequestsByCode) {
  // Interface 2 is put on alternate 1 in the host state passed to every call, so GET_INTERFACE
  // with wIndex 2 is expected to answer 1 while interface 1 answers 0.
  host_.interface_alternate[2] = 1;
  struct Case {
    const char* name;
    ControlSetup setup;
    int result;
    std::optional<Bytes> data;  // nullopt: no reply at all
    // Info lines must match exactly after the tag prefix, while error lines are matched as
    // substrings; the number of "ERR: " lines must equal the number listed, so no other error may
    // appear.
    std::vector<const char*> info;
    std::vector<const char*> errors;
  };
  const char* const kStill = "Need to handle this, But still continuing by replying the request";
  // GET_INTERFACE with wIndex 0x0104 expects result 0 and no record. SYNCH_FRAME is sent by its
  // raw code 12. Descriptor type 6 is acknowledged with an empty reply and two error lines.
  const Case cases[] = {
      {"GET_CONFIGURATION",
       {kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1},
       1,
       Bytes{1},
       {"Get Confiuration Request"},
       {}},
      {"GET_CONFIGURATION wLength 0", {kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 0}, 1, Bytes{}, {}, {}},
      {"SET_CONFIGURATION",
       {kDeviceOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0},
       1,
       Bytes{},
       {"Set Configuration Request"},
       {}},
      // Answered now, but still the error line it always was.
      {"GET_INTERFACE 2", {kDeviceIn, USB_REQ_GET_INTERFACE, 0, 2, 1}, 1, Bytes{1}, {}, {"Get Interface Request"}},
      {"GET_INTERFACE 1", {kDeviceIn, USB_REQ_GET_INTERFACE, 0, 1, 1}, 1, Bytes{0}, {}, {"Get Interface Request"}},
      {"GET_INTERFACE 4", {kDeviceIn, USB_REQ_GET_INTERFACE, 0, 0x0104, 1}, 0, std::nullopt, {}, {}},
      {"SET_INTERFACE", {kDeviceOut, USB_REQ_SET_INTERFACE, 1, 1, 0}, 1, Bytes{}, {"Set Interface Request"}, {}},
      {"GET_STATUS", {kDeviceIn, USB_REQ_GET_STATUS, 0, 0, 2}, 1, Bytes{0, 0}, {}, {}},
      {"GET_STATUS wLength 1", {kDeviceIn, USB_REQ_GET_STATUS, 0, 0, 1}, 1, Bytes{0}, {}, {}},
      {"SET_ADDRESS",
       {kDeviceOut, USB_REQ_SET_ADDRESS, 5, 0, 0},
       1,
       Bytes{},
       {},
       {kStill, "Need to Handle standard device request"}},
      {"SET_FEATURE",
       {kDeviceOut, USB_REQ_SET_FEATURE, 1, 0, 0},
       1,
       Bytes{},
       {},
       {kStill, "Need to Handle standard device request"}},
      {"SYNCH_FRAME", {kDeviceIn, 12, 0, 0, 2}, 1, Bytes{}, {}, {kStill, "Need to Handle standard device request"}},
      {"GET_DESCRIPTOR qualifier",
       get_descriptor(6, 0, 10),
       1,
       Bytes{},
       {},
       {"Not supported standard descrptor Request", kStill}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    EXPECT_EQ(call(c.setup), c.result);
    if (!c.data) {
      EXPECT_TRUE(rec_.records().empty());
      continue;
    }
    ASSERT_EQ(rec_.records().size(), 1u);
    const UsbipReplyHeader h = last_header();
    // call() pre-increments seqnum_, so after it returns seqnum_ holds the number just sent.
    // Parsing a fresh record with that number, with the expected payload size as actual length,
    // gives the header the reply must equal field for field.
    EXPECT_EQ(h, control_reply_header(make_usb_request(testing_support::control_record(seqnum_, c.setup)).header,
                                      static_cast<uint32_t>(c.data->size())));
    EXPECT_EQ(last_data(), *c.data);
    for (const char* line : c.info) EXPECT_EQ(info_lines(log, line), 1) << line;
    for (const char* line : c.errors) EXPECT_EQ(log.count(line), 1) << line;
    EXPECT_EQ(log.count("ERR: "), static_cast<int>(c.errors.size()));
  }
}

// Each request is sent one level below, at, and one above the full level. Below it neither title
// nor bytes appear, at it both appear, and above it only the title appears.
TEST_F(StandardRequests, DumpsOfTheWrittenReplyOnlyAtTheFullLevel) {
  struct Request {
    const char* title;
    ControlSetup setup;
  };
  const Request requests[] = {
      {"DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_DEVICE : ", get_descriptor(USB_DT_DEVICE, 0, 18)},
      {"DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_CONFIG : ", get_descriptor(USB_DT_CONFIG, 0, 255)},
      {"DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_CONFIG : ", get_descriptor(USB_DT_CONFIG, 0, 9)},
      {"0x00 DUMP : ", get_descriptor(USB_DT_STRING, 0, 255)},
      {"CrvConnect 0x01 index ", get_descriptor(USB_DT_STRING, 1, 255)},
      {"0x03 DUMP : ", get_descriptor(USB_DT_STRING, 3, 255)},
      {"CrvFirstWord", get_descriptor(USB_DT_STRING, 4, 4)},
  };
  struct Level {
    uint32_t level;
    bool title, bytes;
  };
  const Level levels[] = {
      {ZELTO_DBG_FULL - 1, false, false}, {ZELTO_DBG_FULL, true, true}, {ZELTO_DBG_FULL + 1, true, false}};
  for (const auto& req : requests) {
    for (const auto& lv : levels) {
      SCOPED_TRACE(testing::Message() << req.title << " at " << lv.level);
      LogCapture log(lv.level);
      rec_.clear();
      ASSERT_EQ(call(req.setup), 1);
      // The dump covers the whole written record, header included, and must equal a captured line
      // exactly rather than as a substring.
      const std::string bytes = dump_of(rec_.records().at(0));
      const auto lines = log.lines();
      const int byte_lines = static_cast<int>(std::count(lines.begin(), lines.end(), bytes));
      EXPECT_EQ(info_lines(log, req.title), lv.title ? 1 : 0);
      EXPECT_EQ(byte_lines, lv.bytes ? 1 : 0);
      // The header is part of the dump.
      EXPECT_EQ(bytes.rfind("0x03 0x00 0x00 0x00 ", 0), 0u);
    }
  }
  // A string logged at level 5 is never dumped.
  LogCapture log(ZELTO_DBG_FULL);
  // The count is taken as a substring, so any line holding the header's opening dump bytes would
  // fail this check.
  ASSERT_EQ(call(get_descriptor(USB_DT_STRING, 5, 255)), 1);
  EXPECT_EQ(log.count("0x03 0x00 0x00 0x00 "), 0);
}

TEST_F(StandardRequests, FailedWritesAreLoggedAndGiveZero) {
  struct Case {
    ControlSetup setup;
    const char* line;
  };
  const Case cases[] = {
      {get_descriptor(USB_DT_DEVICE, 0, 18), "Write dev failed 5"},
      {get_descriptor(USB_DT_CONFIG, 0, 255), "Write dev failed"},
      {get_descriptor(USB_DT_STRING, 5, 255), "Write dev failed"},
      {{kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, "Write dev failed"},
      {{kDeviceOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0}, "Write dev failed"},
  };
  // Set once, the failure with code 5 holds for every case; the first case checks that the code
  // itself follows the message.
  rec_.fail_with(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log(ZELTO_DBG_FULL);
    EXPECT_EQ(call(c.setup), 0);
    EXPECT_TRUE(rec_.writer().attempted());
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_EQ(log.count("0x03 0x00"), 0);  // nothing was written, nothing dumped
    // Clearing the flag after each case keeps the next attempted() check tied to that case's own
    // call.
    rec_.writer().clear_attempted();
  }
}

}  // namespace
