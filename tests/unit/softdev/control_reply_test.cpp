// The control replies every handler on the link thread writes: a data reply never carries more
// than the host asked for nor more than its transfer buffer holds, whichever handler builds it.
#include <gtest/gtest.h>

#include <numeric>

#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/usb_records.h"

using namespace zelto::softdev;

namespace {

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::RecordingWriter;

constexpr uint8_t kStandardDeviceIn = 0x80;
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kHidGetReport = 0x01;
constexpr uint16_t kFeatureReport11 = 0x0311;
constexpr uint16_t kHidInterface = 3;

TEST(ControlReply, DataIsCutToTheShorterOfWLengthAndTheTransferBuffer) {
  struct Case {
    uint16_t wLength;
    int64_t transfer_length;
    std::size_t data_bytes;
    std::size_t reply_bytes;
  };
  const Case cases[] = {
      {64, 64, 18, 18},  // shorter than both: whole
      {8, 64, 18, 8},    // wLength is the shorter
      {64, 8, 18, 8},    // the transfer buffer is the shorter
      {64, 0, 18, 0},    // no room at all: a reply without data
  };
  Bytes data(64);
  std::iota(data.begin(), data.end(), uint8_t{1});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wLength << "/" << c.transfer_length << "/" << c.data_bytes);
    RecordingWriter rec;
    const ControlSetup setup{kStandardDeviceIn, 0, 0, 0, c.wLength};
    const Bytes record = testing_support::control_record(7, setup, {}, c.transfer_length);
    const UsbRequest r = make_usb_request(record);
    EXPECT_EQ(control_in_length(r, c.data_bytes), c.reply_bytes);
    ASSERT_TRUE(send_data_reply(rec.writer(), r, std::span<const uint8_t>(data).first(c.data_bytes)));
    ASSERT_EQ(rec.records().size(), 1u);
    EXPECT_EQ(rec.header(0).actual_length, c.reply_bytes);
    EXPECT_EQ(rec.data(0), Bytes(data.begin(), data.begin() + static_cast<long>(c.reply_bytes)));
  }
}

// The rule holds for the class handlers too, not only for the descriptors of the device.
TEST(ControlReply, AFeatureReportIsCutToTheTransferBuffer) {
  RecordingWriter rec;
  const ControlSetup setup{kClassInterfaceIn, kHidGetReport, kFeatureReport11, kHidInterface, 5};
  const Bytes record = testing_support::control_record(9, setup, {}, 2);
  EXPECT_EQ(process_hid_class_specific_requests(testing_support::InstalledDeviceSession(), rec.writer(),
                                                make_usb_request(record)),
            1);
  ASSERT_EQ(rec.records().size(), 1u);
  EXPECT_EQ(rec.header(0).actual_length, 2u);
  EXPECT_EQ(rec.data(0), (Bytes{0x11, 0x5E}));
}

}  // namespace
