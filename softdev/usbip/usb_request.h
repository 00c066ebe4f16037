#pragma once
// One USB/IP request as the handlers see it: the header in host order, its setup packet decoded,
// and the OUT data that really arrived with it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/usbip_header.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

// bmRequestType bits.
inline constexpr uint8_t kReqDirIn = 0x80;          // bit 7: device to host
inline constexpr uint8_t kReqTypeMask = 0x60;       // bits 6-5: standard, class, vendor
inline constexpr uint8_t kReqRecipientMask = 0x03;  // bits 1-0 as the dispatch reads them
inline constexpr uint8_t kReqRecipientInterfaceBit = 0x01;
inline constexpr uint8_t kReqRecipientEndpointBit = 0x02;

// Standard bRequest codes (USB 2.0, 9.4).
inline constexpr uint8_t USB_REQ_GET_STATUS = 0;
inline constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1;
inline constexpr uint8_t USB_REQ_SET_FEATURE = 3;
inline constexpr uint8_t USB_REQ_SET_ADDRESS = 5;
inline constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
inline constexpr uint8_t USB_REQ_SET_DESCRIPTOR = 7;
inline constexpr uint8_t USB_REQ_GET_CONFIGURATION = 8;
inline constexpr uint8_t USB_REQ_SET_CONFIGURATION = 9;
inline constexpr uint8_t USB_REQ_GET_INTERFACE = 10;
inline constexpr uint8_t USB_REQ_SET_INTERFACE = 11;

// Descriptor types (high byte of wValue in GET_DESCRIPTOR).
inline constexpr uint8_t USB_DT_DEVICE = 1;
inline constexpr uint8_t USB_DT_CONFIG = 2;
inline constexpr uint8_t USB_DT_STRING = 3;

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// Multi-byte fields little-endian, as on the USB.
SetupPacket decode_setup_packet(const uint8_t (&setup)[8]);

struct UsbRequest {
  UsbipRequestHeader header;  // host order
  SetupPacket setup;
  // The data stage of a control OUT request or the samples of an isochronous OUT request: the
  // bytes behind the header, no more than transfer_buffer_length and no more than were read.
  std::span<const uint8_t> out_data;
  // The whole record as read (header included), for the level-3513 dumps.
  std::span<const uint8_t> raw;
};

// Builds the view of a record of `bytes` (at least 48 bytes long; the caller checks).
UsbRequest make_usb_request(std::span<const uint8_t> bytes);

inline uint8_t low_byte(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
inline uint8_t high_byte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

}  // namespace zelto::softdev
