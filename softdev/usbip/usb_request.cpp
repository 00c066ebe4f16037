/*
 * Decodes a raw request record into a UsbRequest: the USB/IP header, its setup bytes as
 * little-endian fields, and a view of the OUT data.
 */
#include "softdev/usbip/usb_request.h"

#include <algorithm>

#include "common/byte_order.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

SetupPacket decode_setup_packet(const uint8_t (&s)[8]) {
  return SetupPacket{s[0], s[1], get_le16(s + 2), get_le16(s + 4), get_le16(s + 6)};
}

UsbRequest make_usb_request(std::span<const uint8_t> bytes) {
  UsbRequest r;
  r.raw = bytes;
  // The record must hold a whole header; process_dev_data drops shorter records before calling.
  r.header = decode_usbip_request_header(bytes.first<kUsbipHeaderBytes>());
  r.setup = decode_setup_packet(r.header.setup);
  const std::size_t arrived = bytes.size() - kUsbipHeaderBytes;
  // The OUT data is the smaller of what arrived and what the header announces: 10 bytes arriving
  // with a length of 64 give 10.
  r.out_data = bytes.subspan(kUsbipHeaderBytes, std::min<std::size_t>(arrived, r.header.transfer_buffer_length));
  return r;
}

}  // namespace zelto::softdev
