/*
 * Builds the link loop's three replies in a caller's buffer. Each builder first checks the
 * buffer's room and returns 0 when it is short. It then writes the encoded reply header at the
 * front and, for isochronous replies, appends the encoded packet descriptors after the data. The
 * isochronous IN reply takes two calls around the capture ring's read, and both size the audio
 * through isoch_in_reply_length, so they agree on L.
 */
#include "softdev/usbip/link_replies.h"

#include <algorithm>
#include <cstring>

namespace zelto::softdev {

namespace {

// Callers have already checked that buf holds at least kUsbipHeaderBytes.
void put_header(std::span<uint8_t> buf, const UsbipReplyHeader& header) {
  const auto bytes = encode_usbip_reply_header(header);
  std::memcpy(buf.data(), bytes.data(), bytes.size());
}

// The descriptors come from the transfer length alone, so the OUT ack and the IN reply share this
// path; `at` needs kUsbipIsoDescriptorsBytes of room.
void put_descriptors(uint8_t* at, uint32_t transfer_length) {
  UsbipIsoPacketDescriptor descriptors[kUsbipIsoDescriptorCount];
  prepare_isoch_descriptors(descriptors, transfer_length);
  const auto bytes = encode_isoch_descriptors(descriptors);
  std::memcpy(at, bytes.data(), bytes.size());
}

}  // namespace

std::size_t build_interrupt_reply(std::span<uint8_t> buf, const PendingInterruptRequest& request) {
  const bool with_report = request.report_ready != 0;
  const std::size_t data = with_report ? kInterruptReportBytes : 0;
  // With a report the reply needs the header plus the report bytes; without one, the header alone,
  // announcing length 0.
  if (buf.size() < kUsbipHeaderBytes + data) return 0;
  put_header(buf, endpoint_reply_header(request.header, static_cast<uint32_t>(data)));
  if (with_report) std::memcpy(buf.data() + kUsbipHeaderBytes, request.report, kInterruptReportBytes);
  return kUsbipHeaderBytes + data;
}

std::size_t build_isoch_out_ack(std::span<uint8_t> buf, const UsbipRequestHeader& saved_request) {
  if (buf.size() < kIsochOutAckBytes) return 0;
  put_header(buf, endpoint_reply_header(saved_request, 0));
  put_descriptors(buf.data() + kUsbipHeaderBytes, saved_request.transfer_buffer_length);
  return kIsochOutAckBytes;
}

// With the documented 208-byte overhead, a 1000-byte buffer and a requested 5000 give min(5000,
// 792) = 792; a buffer under 208 bytes gives 0.
uint32_t isoch_in_reply_length(uint32_t requested, std::size_t buffer_bytes) {
  if (buffer_bytes < kIsochInOverheadBytes) return 0;
  return static_cast<uint32_t>(std::min<std::size_t>(requested, buffer_bytes - kIsochInOverheadBytes));
}

std::span<uint8_t> isoch_in_audio(std::span<uint8_t> buf, uint32_t length) {
  const uint32_t fits = isoch_in_reply_length(length, buf.size());
  // The offset is capped at the buffer's size so subspan stays in range on a buffer shorter than a
  // header, where fits is 0.
  return buf.subspan(kUsbipHeaderBytes < buf.size() ? kUsbipHeaderBytes : buf.size(), fits);
}

std::size_t finish_isoch_in_reply(std::span<uint8_t> buf, const UsbipRequestHeader& request, uint32_t length,
                                  std::size_t delivered) {
  if (buf.size() < kIsochInOverheadBytes) return 0;
  const uint32_t l = isoch_in_reply_length(length, buf.size());
  // Ring bytes beyond L are ignored, and whatever the ring did not deliver is zeroed, so no stale
  // buffer bytes are sent.
  const std::size_t audio = std::min<std::size_t>(delivered, l);
  uint8_t* data = buf.data() + kUsbipHeaderBytes;
  std::memset(data + audio, 0, l - audio);
  put_header(buf, endpoint_reply_header(request, l));
  put_descriptors(data + l, l);
  return kUsbipHeaderBytes + l + kUsbipIsoDescriptorsBytes;
}

}  // namespace zelto::softdev
