#include <algorithm>
#include <cstring>
#include <span>

#include "common/log.h"
#include "softdev/device_session_state.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usb_dump.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

namespace {

constexpr uint8_t kReqTypeStandard = 0x00;
constexpr uint8_t kReqTypeClass = 0x20;

// 1 when the reply went out; a failed write is logged and the request counts as unanswered.
int replied(bool written) {
  if (!written) log_err(kHidLogFunction, __LINE__, "Write dev failed\n");
  return written ? 1 : 0;
}

int reply_status(ReplyWriter& w, const UsbRequest& r) { return replied(send_status_reply(w, r)); }

int get_report(ReplyWriter& w, const UsbRequest& r) {
  log_msg(ZELTO_DBG_VDBG, "HID: Get Report\n");
  const uint8_t id = low_byte(r.setup.wValue);
  for (const HidFeatureReport& f : kHidFeatureReports)
    if (f.id == id) return replied(send_data_reply(w, r, f.bytes));
  return 0;
}

int get_report_descriptor(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  // The reply is cut like every control IN reply (a host never asks for less than the length the
  // HID descriptor announced, so the UC client always gets all of it).
  const bool written = send_data_reply(w, r, hid_report_desc);
  const std::size_t sent = control_in_length(r, HID_RPT_DESC_LEN);
  const std::size_t total = kUsbipHeaderBytes + sent;
  log_msg(ZELTO_DBG_VDBG, "len %d report_desc_len %d HID_RPT_DESC_LEN %d\n", static_cast<int>(total),
          static_cast<int>(sent), static_cast<int>(HID_RPT_DESC_LEN));
  log_msg(ZELTO_DBG_FULL, "DUMP O/P USB_REQ_GET_DESCRIPTOR : \n");
  dump_usb_bytes(w.buffer().data(), total);
  const int result = replied(written);
  announce_enumeration_completed(s);
  return result;
}

int get_descriptor(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  switch (high_byte(r.setup.wValue)) {
    case HID_DT_REPORT:
      return get_report_descriptor(s, w, r);
    case HID_DT_HID:
      log_msg(ZELTO_DBG_VDBG, "HID: HID Descriptor\n");
      return 0;
    case HID_DT_PHYSICAL:
      log_msg(ZELTO_DBG_VDBG, "HID: Physical Descriptor\n");
      return 0;
    default:
      log_err(kHidLogFunction, __LINE__, "HID: Unsupported Descriptor\n");
      return 0;
  }
}

// The interface has one alternate setting; the answer still comes from the record SET_INTERFACE
// keeps, like the other interfaces' answers.
int get_interface(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  const uint8_t alternate[1] = {s.state.interface_alternate[kHidInterfaceNumber].load()};
  return replied(send_data_reply(w, r, alternate));
}

int set_report(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  const uint8_t id = low_byte(r.setup.wValue);
  if (id == HID_RPT_VENDOR_OUT) {
    handle_vendor_output_report(s, r, take_out_report(r));
    return replied(send_endpoint_status_reply(w, r));
  }
  switch (id) {
    case HID_RPT_LED_OUT:
      break;
    case HID_RPT_DISPLAY_CONTROL:
      handle_display_control_report(s, take_out_report(r));
      break;
    case HID_RPT_FIELD_SELECT:
      handle_field_select_report(s, take_out_report(r));
      break;
    case HID_RPT_TEXT:
      handle_text_report(s, take_out_report(r));
      break;
    case HID_RPT_ICON_CONTROL:
      handle_icon_control_report(s, take_out_report(r));
      break;
    default:
      log_err(kHidLogFunction, __LINE__, "HID: YET TO HANDLE THIS CLASS !!!!!!!!!!!!!!!!!!!!!\n");
      return 0;
  }
  return reply_status(w, r);
}

}  // namespace

HidOutReport take_out_report(const UsbRequest& r) {
  HidOutReport report;
  report.length = std::min(r.out_data.size(), report.bytes.size());
  if (report.length != 0) std::memcpy(report.bytes.data(), r.out_data.data(), report.length);
  return report;
}

int process_hid_class_specific_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  if (low_byte(r.setup.wIndex) != kHidInterfaceNumber) return 0;
  log_msg(ZELTO_DBG_VDBG, "HID Class Specific Request\n");

  // The dispatch hands over every request addressed to this interface, standard ones included, and
  // some standard and class requests share a number (GET_INTERFACE and SET_IDLE are both 10): the
  // type bits tell them apart.
  const uint8_t type = r.setup.bmRequestType & kReqTypeMask;
  const uint8_t request = r.setup.bRequest;
  if (request == USB_REQ_GET_DESCRIPTOR) return get_descriptor(s, w, r);
  if (type == kReqTypeStandard && request == USB_REQ_GET_INTERFACE) return get_interface(s, w, r);
  if (type == kReqTypeClass) {
    switch (request) {
      case HID_REQ_GET_REPORT:
        return get_report(w, r);
      case HID_REQ_SET_REPORT:
        return set_report(s, w, r);
      case HID_REQ_SET_IDLE:
        log_msg(ZELTO_DBG_VDBG, "HID: SET IDLE Request\n");
        return reply_status(w, r);
      default:
        break;
    }
  }
  log_err(kHidLogFunction, __LINE__, "Unhandled HID Class Specific request\n");
  log_err(kHidLogFunction, __LINE__, "Need to handle this, But still continuing by replying the request\n");
  return reply_status(w, r);
}

}  // namespace zelto::softdev
