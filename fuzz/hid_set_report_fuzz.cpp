// The UC client's output reports through the HID interface's handler, several SET_REPORTs per
// input so that chunk sequences (sign-in credentials, display texts) span requests. Each record of
// the input: a selector byte, a length byte, then that many bytes of OUT data. No control link
// exists (LINK_NONE), so every message to the phone is dropped; the log stays closed but its lines
// are still formatted, the level-3513 dumps included when the selector asks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "fuzz/fuzz_support.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "softdev/hid/hid_report_descriptor.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usbip_records.h"
#include "tests/support/installed_device_session.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace {

constexpr uint8_t kReportIds[] = {HID_RPT_VENDOR_OUT,   HID_RPT_VENDOR_OUT, HID_RPT_LED_OUT, HID_RPT_DISPLAY_CONTROL,
                                  HID_RPT_FIELD_SELECT, HID_RPT_TEXT,       HID_RPT_TEXT,    HID_RPT_ICON_CONTROL};
// Selector bits.
constexpr uint8_t kReportIdBits = 0x07;
constexpr uint8_t kOverstatedLength = 0x08;  // transfer_buffer_length beyond the data that came
constexpr uint8_t kPlaybackMode = 0x10;
constexpr uint8_t kSpeakerActive = 0x20;
constexpr uint8_t kFullLogLevel = 0x40;
constexpr uint8_t kDescriptorRequest = 0x80;  // GET_DESCRIPTOR of the report descriptor instead

constexpr uint8_t kClassOut = 0x21;
constexpr uint8_t kStandardIn = 0x81;
constexpr uint16_t kOutputReportType = 0x0200;
constexpr uint16_t kReportDescriptor = 0x2200;
constexpr uint32_t kOverstatedTransferLength = 0xFFFF;
// The reply buffer: room for the report descriptor's reply.
constexpr std::size_t kReplyBufferBytes = 1024;

std::vector<uint8_t> make_record(uint8_t bm_request_type, uint8_t b_request, uint16_t w_value, uint16_t w_length,
                                 uint32_t transfer_length, const uint8_t* data, std::size_t len) {
  UsbipRequestHeader h;
  h.command = kUsbipCmdSubmit;
  h.ep = kEpControl;
  h.direction = (bm_request_type & kReqDirIn) != 0 ? 1 : 0;
  h.transfer_buffer_length = transfer_length;
  const uint8_t setup[kUsbipSetupBytes] = {bm_request_type,     b_request, low_byte(w_value),  high_byte(w_value),
                                           kHidInterfaceNumber, 0,         low_byte(w_length), high_byte(w_length)};
  std::copy(std::begin(setup), std::end(setup), h.setup);
  const auto head = encode_usbip_request_header(h);
  std::vector<uint8_t> record(head.begin(), head.end());
  record.insert(record.end(), data, data + len);
  return record;
}

// The settings the code under test reads.
Settings fuzz_settings;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::FreshSoftDevice device;
  SoftDevice& sd = *device;
  pairing_session().choose_link(LINK_NONE);
  sd.Soft_device_state.store(ENUMERATING);
  static ReplyWriter writer([](std::span<const uint8_t>) -> platform::Dword { return 0; }, kReplyBufferBytes);

  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t selector = data[pos];
    const std::size_t len = std::min<std::size_t>(data[pos + 1], size - pos - 2);
    std::vector<uint8_t> out(data + pos + 2, data + pos + 2 + len);
    pos += 2 + len;

    fuzz_settings.PLAYBACK_MODE_EN = (selector & kPlaybackMode) != 0 ? 1 : 0;
    install_settings(&fuzz_settings);
    testing_support::InstalledDeviceSession plug;
    plug.state.spk_active.store((selector & kSpeakerActive) != 0 ? 1 : 0);
    logger().LOG_LEVEL.store((selector & kFullLogLevel) != 0 ? ZELTO_DBG_FULL : ZELTO_DBG_PACKET);

    std::vector<uint8_t> record;
    if ((selector & kDescriptorRequest) != 0) {
      record = make_record(kStandardIn, USB_REQ_GET_DESCRIPTOR, kReportDescriptor, static_cast<uint16_t>(len << 4),
                           static_cast<uint32_t>(len << 4), nullptr, 0);
    } else {
      const uint8_t id = kReportIds[selector & kReportIdBits];
      if (!out.empty()) out[0] = id;
      const uint32_t transfer =
          (selector & kOverstatedLength) != 0 ? kOverstatedTransferLength : static_cast<uint32_t>(len);
      record = make_record(kClassOut, HID_REQ_SET_REPORT, static_cast<uint16_t>(kOutputReportType | id),
                           static_cast<uint16_t>(transfer), transfer, out.data(), out.size());
    }
    const int result = process_hid_class_specific_requests(plug, writer, make_usb_request(record));
    if (result < 0) __builtin_trap();
  }

  logger().LOG_LEVEL.store(0);
  return 0;
}
