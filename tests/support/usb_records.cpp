/*
 * Builds USB/IP submit requests as byte records for the soft device's handlers, and keeps the
 * replies written through a ReplyWriter so tests can inspect them. control_record and
 * endpoint_record each fill a request header, encode it and append the data bytes behind it.
 * RecordingWriter's writer passes each written reply record to a lambda that stores it, or returns
 * the set error instead. header() and data() split a stored record at kUsbipHeaderBytes.
 */
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace testing_support {

Bytes control_record(uint32_t seqnum, const ControlSetup& s, const Bytes& data, int64_t transfer_length) {
  UsbipRequestHeader h;
  h.command = kUsbipCmdSubmit;
  h.seqnum = seqnum;
  // Bit 7 of bmRequestType is the direction bit: 0x80 gives direction 1, 0x00 gives 0.
  h.direction = (s.bmRequestType & 0x80) != 0 ? 1 : 0;
  h.ep = kEpControl;
  // A negative transfer_length means none was given, so wLength is used; any value from 0 up
  // replaces it, so the header's length can differ from the setup's.
  h.transfer_buffer_length = transfer_length >= 0 ? static_cast<uint32_t>(transfer_length) : s.wLength;
  // Setup bytes in wire order, each 16-bit field low byte first: wValue 0x0302 becomes 0x02, 0x03.
  const uint8_t setup[8] = {s.bmRequestType,
                            s.bRequest,
                            static_cast<uint8_t>(s.wValue),
                            static_cast<uint8_t>(s.wValue >> 8),
                            static_cast<uint8_t>(s.wIndex),
                            static_cast<uint8_t>(s.wIndex >> 8),
                            static_cast<uint8_t>(s.wLength),
                            static_cast<uint8_t>(s.wLength >> 8)};
  std::copy(std::begin(setup), std::end(setup), h.setup);
  const auto head = encode_usbip_request_header(h);
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes endpoint_record(uint32_t seqnum, uint32_t ep, uint32_t direction, uint32_t transfer_length, const Bytes& data,
                      uint32_t number_of_packets) {
  UsbipRequestHeader h;
  h.command = kUsbipCmdSubmit;
  h.seqnum = seqnum;
  h.direction = direction;
  h.ep = ep;
  h.transfer_buffer_length = transfer_length;
  h.number_of_packets = number_of_packets;
  const auto head = encode_usbip_request_header(h);
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// records_ and fail_with_ are declared before writer_, so they already exist when writer_ is built
// with a lambda that uses them.
RecordingWriter::RecordingWriter(std::size_t buffer_bytes)
    : writer_(
          [this](std::span<const uint8_t> bytes) -> platform::Dword {
            // A nonzero fail_with_ fails every write and stores nothing.
            if (fail_with_ != 0) return fail_with_;
            records_.emplace_back(bytes.begin(), bytes.end());
            return 0;
          },
          buffer_bytes) {}

UsbipReplyHeader RecordingWriter::header(std::size_t i) const {
  return decode_usbip_reply_header(
      std::span<const uint8_t, kUsbipHeaderBytes>(records_.at(i).data(), kUsbipHeaderBytes));
}

Bytes RecordingWriter::data(std::size_t i) const {
  const Bytes& r = records_.at(i);
  // The bytes after the header; at() throws std::out_of_range for an index past the records.
  return Bytes(r.begin() + kUsbipHeaderBytes, r.end());
}

}  // namespace testing_support
