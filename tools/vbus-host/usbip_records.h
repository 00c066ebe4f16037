#pragma once
// USB/IP submit records as this bus carries them: the host's requests with every 32-bit field
// big-endian (network order), the device's replies with every 32-bit field little-endian. One
// record per message; OUT data follows a request's header, IN data follows a reply's header.
//
// Request (48 bytes): command, seqnum, devid, direction, ep, transfer_flags,
//   transfer_buffer_length, start_frame, number_of_packets, interval (u32 each), setup (8 bytes
//   as on the USB: bmRequestType, bRequest, wValue, wIndex, wLength, the words little-endian).
// Reply (48 bytes): command, seqnum, devid, direction, ep, status (signed), actual_length,
//   start_frame, number_of_packets, error_count (u32 each), 8 bytes of padding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vbus {

inline constexpr std::size_t kUsbipHeaderSize = 48;
inline constexpr uint32_t kUsbipCmdSubmit = 1;
inline constexpr uint32_t kUsbipRetSubmit = 3;
inline constexpr uint32_t kUsbipDirOut = 0;
inline constexpr uint32_t kUsbipDirIn = 1;
// A control transfer carries no isochronous packets; this host sends 0 there.
inline constexpr uint32_t kUsbipNoPackets = 0;
// The status of a reply whose endpoint stalled (-EPIPE).
inline constexpr int32_t kUsbipStatusStall = -32;

struct SetupPacket {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};
inline constexpr std::size_t kSetupPacketSize = 8;

struct SubmitRequest {
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = kUsbipDirOut;
  uint32_t ep = 0;
  uint32_t transfer_flags = 0;
  uint32_t transfer_buffer_length = 0;
  uint32_t start_frame = 0;
  uint32_t number_of_packets = kUsbipNoPackets;
  uint32_t interval = 0;
  SetupPacket setup;
  std::vector<uint8_t> out_data;
};

struct SubmitReply {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  int32_t status = 0;
  uint32_t actual_length = 0;
  uint32_t start_frame = 0;
  uint32_t number_of_packets = 0;
  uint32_t error_count = 0;
  std::span<const uint8_t> data;  // the bytes behind the header, in the record given to decode
};

std::vector<uint8_t> encode_submit(const SubmitRequest& request);
// nullopt for a record shorter than a header.
std::optional<SubmitReply> decode_reply(std::span<const uint8_t> record);

// The other direction of both, for a device played by a test.
std::optional<SubmitRequest> decode_submit(std::span<const uint8_t> record);
std::vector<uint8_t> encode_reply(const SubmitReply& reply);

}  // namespace vbus
