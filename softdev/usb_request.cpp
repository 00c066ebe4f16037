/*
 * Splits a USB/IP request record into header, setup packet and arrived OUT data.
 */
#include "softdev/usb_request.h"

#include <algorithm>

#include "softdev/usbip_records.h"

SetupPacket decode_setup_packet(const uint8_t (&s)[8]) {
  auto le16 = [&](int i) { return static_cast<uint16_t>(s[i] | (s[i + 1] << 8)); };
  return SetupPacket{s[0], s[1], le16(2), le16(4), le16(6)};
}

UsbRequest make_usb_request(std::span<const uint8_t> bytes) {
  UsbRequest r;
  r.raw = bytes;
  r.header = decode_usbip_request_header(bytes.first<kUsbipHeaderBytes>());
  r.setup = decode_setup_packet(r.header.setup);
  const std::size_t arrived = bytes.size() - kUsbipHeaderBytes;
  // OUT data is the bytes past the header, capped at transfer_buffer_length: 100 arrived with a
  // length of 64 gives 64.
  r.out_data = bytes.subspan(kUsbipHeaderBytes, std::min<std::size_t>(arrived, r.header.transfer_buffer_length));
  return r;
}
