/*
 * Converts USB/IP headers between their 48-byte wire form and host-order structs, using one set of
 * field offsets for both directions. Requests are read big-endian; replies are written and read
 * little-endian. Reply headers are derived from the request they answer. A control reply carries
 * only the command, seqnum and length, while an endpoint reply also copies direction, ep and
 * packet count. Isochronous replies get ten evenly split packet descriptors, encoded as a separate
 * 160-byte block.
 */
#include "softdev/usbip/usbip_records.h"

#include <cstring>

#include "common/byte_order.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

// The word as it lies in memory on this (little-endian) machine: what an unconverted field reads as.
uint32_t get_raw32(const uint8_t* p) { return get_le32(p); }

// Field offsets shared by both headers (the first five and the setup packet).
constexpr std::size_t kOffCommand = 0;
constexpr std::size_t kOffSeqnum = 4;
constexpr std::size_t kOffDevid = 8;
constexpr std::size_t kOffDirection = 12;
constexpr std::size_t kOffEp = 16;
// Request header.
constexpr std::size_t kOffTransferFlags = 20;
constexpr std::size_t kOffTransferBufferLength = 24;
constexpr std::size_t kOffStartFrame = 28;
constexpr std::size_t kOffNumberOfPackets = 32;
constexpr std::size_t kOffInterval = 36;
// Reply header.
constexpr std::size_t kOffStatus = 20;
// Reply fields reuse the request's offsets 20 to 39: status sits where transfer_flags does,
// actual_length where transfer_buffer_length does, and so on.
constexpr std::size_t kOffActualLength = 24;
constexpr std::size_t kOffReplyStartFrame = 28;
constexpr std::size_t kOffReplyNumberOfPackets = 32;
constexpr std::size_t kOffErrorCount = 36;

}  // namespace

UsbipRequestHeader decode_usbip_request_header(std::span<const uint8_t, kUsbipHeaderBytes> bytes) {
  const uint8_t* p = bytes.data();
  UsbipRequestHeader h;
  h.command = get_be32(p + kOffCommand);
  h.seqnum = get_be32(p + kOffSeqnum);
  h.devid = get_be32(p + kOffDevid);
  h.direction = get_be32(p + kOffDirection);
  h.ep = get_be32(p + kOffEp);
  const bool submit = h.command == kUsbipCmdSubmit || h.command == kUsbipCmdSubmitAlt;
  // Only a submit has its transfer fields byte-swapped; any other command keeps the little-endian
  // reading of memory, so bytes 00 00 01 00 at offset 24 read as 0x00010000 rather than 256.
  auto field = [&](std::size_t off) { return submit ? get_be32(p + off) : get_raw32(p + off); };
  h.transfer_flags = field(kOffTransferFlags);
  h.transfer_buffer_length = field(kOffTransferBufferLength);
  h.start_frame = field(kOffStartFrame);
  h.number_of_packets = field(kOffNumberOfPackets);
  h.interval = field(kOffInterval);
  // The setup packet keeps USB byte order; decode_setup_packet later reads its words
  // little-endian.
  std::memcpy(h.setup, p + kUsbipSetupOffset, kUsbipSetupBytes);
  return h;
}

std::array<uint8_t, kUsbipHeaderBytes> encode_usbip_request_header(const UsbipRequestHeader& h) {
  std::array<uint8_t, kUsbipHeaderBytes> out{};
  uint8_t* p = out.data();
  // Every field is written big-endian whatever the command, so decoding gives back the transfer
  // fields unchanged only when the command is 1 or 3.
  put_be32(p + kOffCommand, h.command);
  put_be32(p + kOffSeqnum, h.seqnum);
  put_be32(p + kOffDevid, h.devid);
  put_be32(p + kOffDirection, h.direction);
  put_be32(p + kOffEp, h.ep);
  put_be32(p + kOffTransferFlags, h.transfer_flags);
  put_be32(p + kOffTransferBufferLength, h.transfer_buffer_length);
  put_be32(p + kOffStartFrame, h.start_frame);
  put_be32(p + kOffNumberOfPackets, h.number_of_packets);
  put_be32(p + kOffInterval, h.interval);
  std::memcpy(p + kUsbipSetupOffset, h.setup, kUsbipSetupBytes);
  return out;
}

std::array<uint8_t, kUsbipHeaderBytes> encode_usbip_reply_header(const UsbipReplyHeader& r) {
  std::array<uint8_t, kUsbipHeaderBytes> out{};  // the padding stays zero
  uint8_t* p = out.data();
  // Every field here is little-endian, the opposite of the request side; setup bytes 40 to 47 are
  // never written.
  put_le32(p + kOffCommand, r.command);
  put_le32(p + kOffSeqnum, r.seqnum);
  put_le32(p + kOffDevid, r.devid);
  put_le32(p + kOffDirection, r.direction);
  put_le32(p + kOffEp, r.ep);
  // The status goes out as its two's-complement bit pattern, so -32 becomes bytes E0 FF FF FF.
  put_le32(p + kOffStatus, static_cast<uint32_t>(r.status));
  put_le32(p + kOffActualLength, r.actual_length);
  put_le32(p + kOffReplyStartFrame, r.start_frame);
  put_le32(p + kOffReplyNumberOfPackets, r.number_of_packets);
  put_le32(p + kOffErrorCount, r.error_count);
  return out;
}

UsbipReplyHeader decode_usbip_reply_header(std::span<const uint8_t, kUsbipHeaderBytes> bytes) {
  const uint8_t* p = bytes.data();
  UsbipReplyHeader r;
  r.command = get_le32(p + kOffCommand);
  r.seqnum = get_le32(p + kOffSeqnum);
  r.devid = get_le32(p + kOffDevid);
  r.direction = get_le32(p + kOffDirection);
  r.ep = get_le32(p + kOffEp);
  // Casting back to int32_t restores negative statuses such as -32.
  r.status = static_cast<int32_t>(get_le32(p + kOffStatus));
  r.actual_length = get_le32(p + kOffActualLength);
  r.start_frame = get_le32(p + kOffReplyStartFrame);
  r.number_of_packets = get_le32(p + kOffReplyNumberOfPackets);
  r.error_count = get_le32(p + kOffErrorCount);
  return r;
}

UsbipReplyHeader control_reply_header(const UsbipRequestHeader& request, uint32_t actual_length) {
  UsbipReplyHeader r;
  // A submit with command 1 gets reply command 3. Fields not set here, such as direction, ep,
  // status and error_count, keep their default of zero.
  r.command = request.command + kUsbipReplyCommandOffset;
  r.seqnum = request.seqnum;
  r.actual_length = actual_length;
  return r;
}

UsbipReplyHeader endpoint_reply_header(const UsbipRequestHeader& request, uint32_t actual_length) {
  // Status, start_frame and error_count stay zero from the control reply.
  UsbipReplyHeader r = control_reply_header(request, actual_length);
  r.direction = request.direction;
  r.ep = request.ep;
  r.number_of_packets = request.number_of_packets;
  return r;
}

int prepare_isoch_descriptors(UsbipIsoPacketDescriptor (&descriptors)[kUsbipIsoDescriptorCount], uint32_t n) {
  // Integer division drops the remainder. For example, n = 1925 gives descriptors of 192 bytes at
  // 0, 192, … 1728, which cover 1920 bytes, and any n below 10 gives ten zero-length descriptors.
  const uint32_t each = n / static_cast<uint32_t>(kUsbipIsoDescriptorCount);
  for (std::size_t i = 0; i < kUsbipIsoDescriptorCount; ++i) {
    descriptors[i] = {static_cast<uint32_t>(i) * each, each, each, 0};
  }
  // The result is 0 on every path.
  return 0;
}

std::array<uint8_t, kUsbipIsoDescriptorsBytes> encode_isoch_descriptors(
    const UsbipIsoPacketDescriptor (&descriptors)[kUsbipIsoDescriptorCount]) {
  std::array<uint8_t, kUsbipIsoDescriptorsBytes> out{};
  for (std::size_t i = 0; i < kUsbipIsoDescriptorCount; ++i) {
    // Descriptor i fills bytes i*16 to i*16+15, each of its four fields little-endian.
    uint8_t* p = out.data() + i * kUsbipIsoDescriptorBytes;
    put_le32(p + 0, descriptors[i].offset);
    put_le32(p + 4, descriptors[i].length);
    put_le32(p + 8, descriptors[i].actual_length);
    put_le32(p + 12, descriptors[i].status);
  }
  return out;
}

}  // namespace zelto::softdev
