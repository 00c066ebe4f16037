#pragma once
// USB/IP records on the bus handle's data connection. Requests arrive with their 32-bit fields
// big-endian (the bus driver forwards them so); replies go out with every field little-endian.
// Each record is one message: a 48-byte header, then the data, then (isochronous replies only)
// ten packet descriptors.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/usbip_header.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

inline constexpr std::size_t kUsbipHeaderBytes = 48;
inline constexpr std::size_t kUsbipSetupBytes = 8;
inline constexpr std::size_t kUsbipSetupOffset = 40;
inline constexpr std::size_t kUsbipIsoDescriptorBytes = 16;
// Every isochronous reply carries exactly this many packet descriptors behind its data.
inline constexpr std::size_t kUsbipIsoDescriptorCount = 10;
inline constexpr std::size_t kUsbipIsoDescriptorsBytes = kUsbipIsoDescriptorBytes * kUsbipIsoDescriptorCount;

// Request commands that carry a transfer (submit; 3 is accepted as well).
inline constexpr uint32_t kUsbipCmdSubmit = 1;
inline constexpr uint32_t kUsbipCmdSubmitAlt = 3;
// A reply's command is the request's plus this.
inline constexpr uint32_t kUsbipReplyCommandOffset = 2;

// Endpoint numbers of the emulated device, as the request header names them.
inline constexpr uint32_t kEpControl = 0;
inline constexpr uint32_t kEpIsochOut = 1;
inline constexpr uint32_t kEpIsochIn = 2;
inline constexpr uint32_t kEpInterruptIn = 3;

// Reply status of a stalled request (-EPIPE as USB/IP carries it).
inline constexpr int32_t kUsbipStatusStall = -32;
// Reply status of a request the device has no room to hold (-ENOMEM; USB/IP carries Linux's errno
// values whatever the platform). The request failed for want of room on the device, which is
// neither a fault of the endpoint nor a cancellation: a stall (-EPIPE) would make the host clear a
// halt that never happened, and -ENOENT or -ECONNRESET tell the host its own unlink completed,
// after which a HID host stops asking on that request. A plain failed transfer is what a host
// takes in its stride: it asks again (Linux's HID driver, for one, logs the status and resubmits).
inline constexpr int32_t kUsbipStatusNoRoom = -12;

struct UsbipReplyHeader {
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
  bool operator==(const UsbipReplyHeader&) const = default;
};

struct UsbipIsoPacketDescriptor {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t actual_length = 0;
  uint32_t status = 0;
  bool operator==(const UsbipIsoPacketDescriptor&) const = default;
};

// Converts a request header to host order: command, seqnum, devid, direction and ep always; the
// five transfer fields only for a submit (command 1 or 3), otherwise they stay as they came (the
// raw 32-bit word, unconverted). The setup packet is copied as it is.
UsbipRequestHeader decode_usbip_request_header(std::span<const uint8_t, kUsbipHeaderBytes> bytes);
// The wire form of a request header (every 32-bit field big-endian); tests and benchmarks use it.
std::array<uint8_t, kUsbipHeaderBytes> encode_usbip_request_header(const UsbipRequestHeader& header);

std::array<uint8_t, kUsbipHeaderBytes> encode_usbip_reply_header(const UsbipReplyHeader& reply);
UsbipReplyHeader decode_usbip_reply_header(std::span<const uint8_t, kUsbipHeaderBytes> bytes);

// Control replies: the request's command + 2 and seqnum; direction, ep and number_of_packets 0.
UsbipReplyHeader control_reply_header(const UsbipRequestHeader& request, uint32_t actual_length);
// Isochronous and interrupt replies (and the vendor output report's): as a control reply but with
// the request's direction, ep and number_of_packets.
UsbipReplyHeader endpoint_reply_header(const UsbipRequestHeader& request, uint32_t actual_length);

// Ten descriptors for a transfer of n bytes: descriptor i at i * (n / 10), length and actual
// length n / 10, status 0. Returns 0.
int prepare_isoch_descriptors(UsbipIsoPacketDescriptor (&descriptors)[kUsbipIsoDescriptorCount], uint32_t n);
std::array<uint8_t, kUsbipIsoDescriptorsBytes> encode_isoch_descriptors(
    const UsbipIsoPacketDescriptor (&descriptors)[kUsbipIsoDescriptorCount]);

}  // namespace zelto::softdev
