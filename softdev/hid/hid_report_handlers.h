#pragma once
// The pieces of the HID interface's request handler, each owning its part of the report protocol
// with the UC client. All of them run on the USB/IP link thread only, so their own state (the soft
// device's sign-in help, display text and GRUU refresh) needs no lock; it lives for the whole run
// (nothing is reset when a session starts).
#include <array>
#include <cstddef>
#include <cstdint>

#include "softdev/device_session.h"
#include "softdev/hid/hid_report_descriptor.h"
#include "softdev/usbip/usb_request.h"

namespace zelto::softdev {

// The function the log lines of this handler name.
inline constexpr const char* kHidLogFunction = "process_hid_class_specific_requests";

// An output report as the handlers read it: the OUT data copied into a cleared buffer of the
// longest output report, so bytes the transfer did not carry read as 0 and nothing beyond the
// buffer is ever taken.
struct HidOutReport {
  std::array<uint8_t, kHidOutReportBytes> bytes{};
  std::size_t length = 0;  // bytes that really came (at most kHidOutReportBytes)
};
HidOutReport take_out_report(const UsbRequest& r);

// GET_DESCRIPTOR of the report descriptor: the UC client has enumerated the device. Moves the
// session to ENUMERATING_COMPLETED and tells the phone, the pairing dialog and the tray.
void announce_enumeration_completed(const DeviceSession& s);

// Vendor output report (0x03): heartbeat, sign-in help, desk-phone sign-out.
void handle_vendor_output_report(const DeviceSession& s, const UsbRequest& r, const HidOutReport& report);
// One chunk of the sign-in help credentials (vendor message code 5).
void handle_signin_chunk(const DeviceSession& s, const HidOutReport& report);
// Display control report (0x13): the call state.
void handle_display_control_report(const DeviceSession& s, const HidOutReport& report);
// Icon control report (0x16): presence and mute icons.
void handle_icon_control_report(const DeviceSession& s, const HidOutReport& report);
// Field select report (0x14) and text report (0x15): the caller texts shown on the phone.
void handle_field_select_report(const DeviceSession& s, const HidOutReport& report);
void handle_text_report(const DeviceSession& s, const HidOutReport& report);

}  // namespace zelto::softdev
