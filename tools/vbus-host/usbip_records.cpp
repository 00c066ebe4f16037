/*
 * Converts USB/IP submit records between their structs and bytes. encode_submit and decode_submit
 * handle requests with big-endian 32-bit words, and decode_reply and encode_reply handle replies
 * with little-endian words. The setup packet's 16-bit fields are little-endian in both. The host
 * uses encode_submit and decode_reply, and a test device uses the other pair. All four share the
 * offsets below, and each decoder checks only that a full 48-byte header is present.
 */
#include "usbip_records.h"

#include <algorithm>

namespace vbus {

namespace {

constexpr int kBitsPerByte = 8;
constexpr std::size_t kWord = 4;

// Byte offsets of the 32-bit words both headers share, and of the setup packet.
enum Offset : std::size_t {
  // Each offset is four times the word's position, e.g. seqnum is word 1 at byte 4. The setup
  // packet follows the ten words at 40 and ends at 48, the header size.
  kOffCommand = 0,
  kOffSeqnum = 4,
  kOffDevid = 8,
  kOffDirection = 12,
  kOffEp = 16,
  kOffFlagsOrStatus = 20,
  kOffLengthOrActual = 24,
  kOffStartFrame = 28,
  kOffPackets = 32,
  kOffIntervalOrErrors = 36,
  kOffSetup = 40,
};
// Within the setup packet.
constexpr std::size_t kSetupType = 0;
constexpr std::size_t kSetupRequest = 1;
constexpr std::size_t kSetupValue = 2;
constexpr std::size_t kSetupIndex = 4;
constexpr std::size_t kSetupLength = 6;

// Most significant byte first: 0x00000103 is written as 00 00 01 03.
void put_be32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < kWord; ++i) out[at + i] = static_cast<uint8_t>(v >> (kBitsPerByte * (kWord - 1 - i)));
}
// Least significant byte first: 0x00000103 is written as 03 01 00 00.
void put_le32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  for (std::size_t i = 0; i < kWord; ++i) out[at + i] = static_cast<uint8_t>(v >> (kBitsPerByte * i));
}
void put_le16(std::vector<uint8_t>& out, std::size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> kBitsPerByte);
}
// Shifts earlier bytes up, so 00 00 01 03 reads back as 0x103.
uint32_t be32(std::span<const uint8_t> b, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < kWord; ++i) v = (v << kBitsPerByte) | b[at + i];
  return v;
}
uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < kWord; ++i) v |= static_cast<uint32_t>(b[at + i]) << (kBitsPerByte * i);
  return v;
}
uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
  // The byte is promoted to int before the shift, so the high byte survives; 34 12 gives 0x1234.
  return static_cast<uint16_t>(b[at] | (b[at + 1] << kBitsPerByte));
}

}  // namespace

std::vector<uint8_t> encode_submit(const SubmitRequest& r) {
  // Zero-filled, so any header byte not written stays 0. OUT data follows at byte 48, e.g. 8 data
  // bytes give a 56-byte record.
  std::vector<uint8_t> out(kUsbipHeaderSize + r.out_data.size(), 0);
  put_be32(out, kOffCommand, kUsbipCmdSubmit);
  put_be32(out, kOffSeqnum, r.seqnum);
  put_be32(out, kOffDevid, r.devid);
  put_be32(out, kOffDirection, r.direction);
  put_be32(out, kOffEp, r.ep);
  put_be32(out, kOffFlagsOrStatus, r.transfer_flags);
  put_be32(out, kOffLengthOrActual, r.transfer_buffer_length);
  put_be32(out, kOffStartFrame, r.start_frame);
  put_be32(out, kOffPackets, r.number_of_packets);
  put_be32(out, kOffIntervalOrErrors, r.interval);
  // bmRequestType and bRequest are single bytes; wValue, wIndex and wLength go little-endian as on
  // the bus, unlike the header words.
  out[kOffSetup + kSetupType] = r.setup.request_type;
  out[kOffSetup + kSetupRequest] = r.setup.request;
  put_le16(out, kOffSetup + kSetupValue, r.setup.value);
  put_le16(out, kOffSetup + kSetupIndex, r.setup.index);
  put_le16(out, kOffSetup + kSetupLength, r.setup.length);
  std::copy(r.out_data.begin(), r.out_data.end(), out.begin() + kUsbipHeaderSize);
  return out;
}

std::optional<SubmitReply> decode_reply(std::span<const uint8_t> b) {
  if (b.size() < kUsbipHeaderSize) return std::nullopt;
  SubmitReply r;
  // The command word is decoded as given and not compared with kUsbipRetSubmit here.
  r.command = le32(b, kOffCommand);
  r.seqnum = le32(b, kOffSeqnum);
  r.devid = le32(b, kOffDevid);
  r.direction = le32(b, kOffDirection);
  r.ep = le32(b, kOffEp);
  // The status word is reinterpreted as signed, so the bytes E0 FF FF FF give -32,
  // kUsbipStatusStall.
  r.status = static_cast<int32_t>(le32(b, kOffFlagsOrStatus));
  r.actual_length = le32(b, kOffLengthOrActual);
  r.start_frame = le32(b, kOffStartFrame);
  r.number_of_packets = le32(b, kOffPackets);
  r.error_count = le32(b, kOffIntervalOrErrors);
  // data views the bytes of b rather than copying them. It holds whatever follows the header,
  // which may differ in length from actual_length.
  r.data = b.subspan(kUsbipHeaderSize);
  return r;
}

std::optional<SubmitRequest> decode_submit(std::span<const uint8_t> b) {
  if (b.size() < kUsbipHeaderSize) return std::nullopt;
  SubmitRequest r;
  // The command word is not read; the seqnum and every other word are taken big-endian, matching
  // encode_submit.
  r.seqnum = be32(b, kOffSeqnum);
  r.devid = be32(b, kOffDevid);
  r.direction = be32(b, kOffDirection);
  r.ep = be32(b, kOffEp);
  r.transfer_flags = be32(b, kOffFlagsOrStatus);
  r.transfer_buffer_length = be32(b, kOffLengthOrActual);
  r.start_frame = be32(b, kOffStartFrame);
  r.number_of_packets = be32(b, kOffPackets);
  r.interval = be32(b, kOffIntervalOrErrors);
  r.setup.request_type = b[kOffSetup + kSetupType];
  r.setup.request = b[kOffSetup + kSetupRequest];
  r.setup.value = le16(b, kOffSetup + kSetupValue);
  r.setup.index = le16(b, kOffSetup + kSetupIndex);
  r.setup.length = le16(b, kOffSetup + kSetupLength);
  // Unlike a reply's data, the OUT data is copied into the request.
  r.out_data.assign(b.begin() + kUsbipHeaderSize, b.end());
  return r;
}

std::vector<uint8_t> encode_reply(const SubmitReply& r) {
  // Bytes 40 to 47 are never written and stay zero as the reply's padding.
  std::vector<uint8_t> out(kUsbipHeaderSize + r.data.size(), 0);
  put_le32(out, kOffCommand, r.command);
  put_le32(out, kOffSeqnum, r.seqnum);
  put_le32(out, kOffDevid, r.devid);
  put_le32(out, kOffDirection, r.direction);
  put_le32(out, kOffEp, r.ep);
  put_le32(out, kOffFlagsOrStatus, static_cast<uint32_t>(r.status));
  put_le32(out, kOffLengthOrActual, r.actual_length);
  put_le32(out, kOffStartFrame, r.start_frame);
  put_le32(out, kOffPackets, r.number_of_packets);
  put_le32(out, kOffIntervalOrErrors, r.error_count);
  std::copy(r.data.begin(), r.data.end(), out.begin() + kUsbipHeaderSize);
  return out;
}

}  // namespace vbus
