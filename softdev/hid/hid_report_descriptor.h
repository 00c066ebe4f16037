#pragma once
// Interface 3 of the emulated speakerphone: its HID report descriptor, the two feature reports it
// answers with, and the numbers of the reports and vendor messages it exchanges with the UC client.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zelto::softdev {

// The HID descriptor inside the configuration descriptor announces this length.
inline constexpr std::size_t HID_RPT_DESC_LEN = 457;
extern const std::array<uint8_t, HID_RPT_DESC_LEN> hid_report_desc;

// The interface the HID requests address (low byte of wIndex).
inline constexpr uint8_t kHidInterfaceNumber = 3;

// HID class requests (bRequest of a class-type request).
inline constexpr uint8_t HID_REQ_GET_REPORT = 0x01;
inline constexpr uint8_t HID_REQ_SET_REPORT = 0x09;
inline constexpr uint8_t HID_REQ_SET_IDLE = 0x0A;

// Descriptor types of GET_DESCRIPTOR addressed to the HID interface (high byte of wValue).
inline constexpr uint8_t HID_DT_HID = 0x21;
inline constexpr uint8_t HID_DT_REPORT = 0x22;
inline constexpr uint8_t HID_DT_PHYSICAL = 0x23;

// Report ids (low byte of wValue in GET_REPORT and SET_REPORT; first byte of every report).
enum HidReportId : uint8_t {
  HID_RPT_TELEPHONY_IN = 0x01,
  HID_RPT_VENDOR_OUT = 0x03,
  HID_RPT_VENDOR_IN = 0x04,
  HID_RPT_VOLUME_IN = 0x05,
  HID_RPT_LED_OUT = 0x06,
  HID_RPT_FEATURE_11 = 0x11,
  HID_RPT_FEATURE_12 = 0x12,
  HID_RPT_DISPLAY_CONTROL = 0x13,
  HID_RPT_FIELD_SELECT = 0x14,
  HID_RPT_TEXT = 0x15,
  HID_RPT_ICON_CONTROL = 0x16,
};

// The two feature reports, report id included.
inline constexpr std::size_t kHidFeatureReportBytes = 5;
struct HidFeatureReport {
  uint8_t id;
  std::array<uint8_t, kHidFeatureReportBytes> bytes;
};
inline constexpr HidFeatureReport kHidFeatureReports[] = {
    {HID_RPT_FEATURE_11, {0x11, 0x5E, 0x04, 0x02, 0x00}},
    {HID_RPT_FEATURE_12, {0x12, 0x02, 0x48, 0x21, 0x04}},
};

// Output reports are taken into a cleared buffer of the longest output report's length (the report
// id and 32 bytes of a vendor message).
inline constexpr std::size_t kHidOutReportBytes = 33;

// Vendor message framing (reports 0x03 and 0x04), byte 1: chunk position and message code.
inline constexpr uint8_t kVendorChunkMask = 0xC0;
inline constexpr uint8_t kVendorCodeMask = 0x0F;
inline constexpr uint8_t VENDOR_CHUNK_MIDDLE = 0x00;
inline constexpr uint8_t VENDOR_CHUNK_FIRST = 0x40;
inline constexpr uint8_t VENDOR_CHUNK_LAST = 0x80;
inline constexpr uint8_t VENDOR_CHUNK_ONLY = 0xC0;
// Offsets within a vendor report: the framing byte, the 16-bit little-endian message length of a
// first or only chunk, and where the payload starts in those and in middle and last chunks.
inline constexpr std::size_t kVendorFramingOffset = 1;
inline constexpr std::size_t kVendorLengthOffset = 2;
inline constexpr std::size_t kVendorFirstPayloadOffset = 4;
inline constexpr std::size_t kVendorLaterPayloadOffset = 2;
inline constexpr std::size_t kVendorFirstPayloadBytes = kHidOutReportBytes - kVendorFirstPayloadOffset;  // 29
inline constexpr std::size_t kVendorLaterPayloadBytes = kHidOutReportBytes - kVendorLaterPayloadOffset;  // 31

// Message codes of the vendor output report that the device acts on.
inline constexpr uint8_t VENDOR_OUT_HEARTBEAT = 1;
inline constexpr uint8_t VENDOR_OUT_DISMISS_SIGNIN_HELP = 4;
inline constexpr uint8_t VENDOR_OUT_SIGNIN_CREDENTIALS = 5;
inline constexpr uint8_t VENDOR_OUT_SIGNOUT_DESKPHONE = 7;

// Display control report (0x13), byte 1: the call-state value.
inline constexpr uint8_t kDisplayControlValueMask = 0x78;
// Field select report (0x14), byte 2: the select flag.
inline constexpr uint8_t kFieldSelectFlag = 0x80;
// Text report (0x15), byte 1: more packets follow, or the last packet.
inline constexpr uint8_t kTextPacketMore = 0x00;
inline constexpr uint8_t kTextPacketLast = 0x80;
// Icon control report (0x16): presence icon in the low bits of byte 1, mute in byte 2.
inline constexpr uint8_t kIconPresenceMask = 0x0F;
inline constexpr uint8_t kIconMuteMask = 0x30;
inline constexpr uint8_t ICON_MUTE_ON = 0x10;
inline constexpr uint8_t ICON_MUTE_OFF = 0x30;

}  // namespace zelto::softdev
