// Golden bytes of the USB/IP records as the bus driver exchanges them: requests big-endian (the
// transfer fields converted only for a submit), replies and descriptors little-endian.
#include "softdev/usbip/usbip_records.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using Bytes = std::vector<uint8_t>;

// A request whose every field has distinct bytes, so that a moved, swapped or unconverted field
// shows. Setup bytes follow at offset 40.
const Bytes kRequestWire = {
    0x00, 0x00, 0x00, 0x01,                          // command (submit)
    0x01, 0x02, 0x03, 0x04,                          // seqnum
    0x00, 0x01, 0x00, 0x02,                          // devid
    0x00, 0x00, 0x00, 0x01,                          // direction
    0x00, 0x00, 0x00, 0x02,                          // ep
    0x00, 0x00, 0x02, 0x00,                          // transfer_flags
    0x00, 0x00, 0x01, 0x40,                          // transfer_buffer_length 320
    0x00, 0x00, 0x12, 0x34,                          // start_frame
    0x00, 0x00, 0x00, 0x0A,                          // number_of_packets
    0x00, 0x00, 0x00, 0x08,                          // interval
    0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00,  // setup: GET_DESCRIPTOR device, wLength 18
};

UsbipRequestHeader decode(const Bytes& wire) {
  return decode_usbip_request_header(std::span<const uint8_t, kUsbipHeaderBytes>(wire.data(), kUsbipHeaderBytes));
}

Bytes with_command(uint8_t command) {
  Bytes wire = kRequestWire;
  wire[3] = command;
  return wire;
}

TEST(UsbipRecords, SubmitRequestsConvertEveryFieldButTheSetup) {
  for (uint8_t command : {uint8_t{1}, uint8_t{3}}) {
    SCOPED_TRACE(command);
    const UsbipRequestHeader h = decode(with_command(command));
    EXPECT_EQ(h.command, command);
    EXPECT_EQ(h.seqnum, 0x01020304u);
    EXPECT_EQ(h.devid, 0x00010002u);
    EXPECT_EQ(h.direction, 1u);
    EXPECT_EQ(h.ep, 2u);
    EXPECT_EQ(h.transfer_flags, 0x200u);
    EXPECT_EQ(h.transfer_buffer_length, 320u);
    EXPECT_EQ(h.start_frame, 0x1234u);
    EXPECT_EQ(h.number_of_packets, 10u);
    EXPECT_EQ(h.interval, 8u);
    EXPECT_EQ(Bytes(h.setup, h.setup + 8), Bytes(kRequestWire.begin() + 40, kRequestWire.end()));
  }
}

TEST(UsbipRecords, OtherCommandsLeaveTheTransferFieldsAsTheWordsCame) {
  // Command 2 (an unlink): the first five fields are converted, the transfer fields read as the
  // bytes lie in memory on this little-endian machine.
  const UsbipRequestHeader h = decode(with_command(2));
  EXPECT_EQ(h.command, 2u);
  EXPECT_EQ(h.seqnum, 0x01020304u);
  EXPECT_EQ(h.ep, 2u);
  EXPECT_EQ(h.transfer_flags, 0x00020000u);
  EXPECT_EQ(h.transfer_buffer_length, 0x40010000u);
  EXPECT_EQ(h.start_frame, 0x34120000u);
  EXPECT_EQ(h.number_of_packets, 0x0A000000u);
  EXPECT_EQ(h.interval, 0x08000000u);
}

TEST(UsbipRecords, RequestEncodeIsTheWireForm) {
  const UsbipRequestHeader h = decode(kRequestWire);
  const auto encoded = encode_usbip_request_header(h);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), kRequestWire);
}

TEST(UsbipRecords, ReplyHeaderGoldenBytes) {
  UsbipReplyHeader r;
  r.command = 3;
  r.seqnum = 0x01020304;
  r.devid = 0x05060708;
  r.direction = 1;
  r.ep = 2;
  r.status = kUsbipStatusStall;
  r.actual_length = 320;
  r.start_frame = 0x1234;
  r.number_of_packets = 10;
  r.error_count = 7;
  const Bytes golden = {
      0x03, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x01, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0x40, 0x01, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00,
      0x0A, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  const auto encoded = encode_usbip_reply_header(r);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), golden);
  EXPECT_EQ(decode_usbip_reply_header(encoded), r);
}

TEST(UsbipRecords, ControlRepliesZeroTheEndpointFieldsEndpointRepliesCopyThem) {
  const UsbipRequestHeader request = decode(kRequestWire);
  const UsbipReplyHeader control = control_reply_header(request, 18);
  EXPECT_EQ(control, (UsbipReplyHeader{3, 0x01020304, 0, 0, 0, 0, 18, 0, 0, 0}));
  const UsbipReplyHeader endpoint = endpoint_reply_header(request, 320);
  EXPECT_EQ(endpoint, (UsbipReplyHeader{3, 0x01020304, 0, 1, 2, 0, 320, 0, 10, 0}));
}

TEST(UsbipRecords, TenDescriptorsSplitTheTransferEvenly) {
  struct Case {
    uint32_t n;
    uint32_t each;
  };
  // 325: the remainder of the division is not described.
  for (const Case& c : {Case{320, 32}, Case{960, 96}, Case{325, 32}, Case{0, 0}}) {
    SCOPED_TRACE(c.n);
    UsbipIsoPacketDescriptor d[kUsbipIsoDescriptorCount];
    EXPECT_EQ(prepare_isoch_descriptors(d, c.n), 0);
    for (uint32_t i = 0; i < kUsbipIsoDescriptorCount; ++i) {
      EXPECT_EQ(d[i], (UsbipIsoPacketDescriptor{i * c.each, c.each, c.each, 0})) << i;
    }
  }
}

TEST(UsbipRecords, DescriptorGoldenBytes) {
  UsbipIsoPacketDescriptor d[kUsbipIsoDescriptorCount];
  prepare_isoch_descriptors(d, 960);
  const auto bytes = encode_isoch_descriptors(d);
  ASSERT_EQ(bytes.size(), 160u);
  // Descriptor 0 and descriptor 9 (offset 864 = 0x360).
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16), (Bytes{0, 0, 0, 0, 0x60, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 144, bytes.end()),
            (Bytes{0x60, 0x03, 0, 0, 0x60, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
