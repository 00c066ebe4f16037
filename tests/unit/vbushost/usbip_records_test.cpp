// The USB/IP records on this bus: requests big-endian, replies little-endian, setup as on the USB.
#include <gtest/gtest.h>

#include "tools/vbus-host/usbip_records.h"

using namespace vbus;

// The 48-byte header is written as big-endian 32-bit words: seqnum sits in bytes 4 to 7 and the
// buffer length in bytes 24 to 27. The 8 setup bytes at 40 to 47 keep their 16-bit fields low byte
// first.
TEST(UsbipRecords, SubmitRequestHasBigEndianWordsAndAUsbOrderedSetup) {
  SubmitRequest r;
  r.seqnum = 0x01020304;
  r.direction = kUsbipDirIn;
  r.ep = 0;
  r.transfer_buffer_length = 0x0109;
  r.setup = {0x81, 0x06, 0x2200, 0x0003, 0x0109};
  const std::vector<uint8_t> expected = {0, 0, 0, 1, 1, 2, 3, 4, 0,    0,    0,    0,    0,    0,    0,    1,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    1,    9,    0,    0,    0,    0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x06, 0x00, 0x22, 0x03, 0x00, 0x09, 0x01};
  EXPECT_EQ(encode_submit(r), expected);
  r.out_data = {0xAA, 0xBB};
  const auto with_data = encode_submit(r);
  // OUT data follows the header directly, so its first byte is at offset 48.
  ASSERT_EQ(with_data.size(), kUsbipHeaderSize + 2);
  EXPECT_EQ(with_data[48], 0xAA);
  // The test device's decoder reads back what the host wrote.
  const auto back = decode_submit(with_data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seqnum, r.seqnum);
  EXPECT_EQ(back->setup.value, 0x2200);
  EXPECT_EQ(back->setup.length, 0x0109);
  EXPECT_EQ(back->out_data, r.out_data);
}

// Each header word is read little-endian, so seqnum bytes 7, 0, 0, 1 give 0x01000007. The status
// word is read as a signed value, and the data follows the header for actual_length bytes.
TEST(UsbipRecords, ReplyIsReadLittleEndianWithASignedStatusAndTheDataBehind) {
  std::vector<uint8_t> record = {3, 0, 0, 0,    7,    0,    0,    1, 0, 0, 0, 0, 0, 0, 0,    0,   0,
                                 0, 0, 0, 0xE0, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0,    0,   0,
                                 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  const auto r = decode_reply(record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, kUsbipRetSubmit);
  EXPECT_EQ(r->seqnum, 0x01000007u);
  EXPECT_EQ(r->status, kUsbipStatusStall);
  EXPECT_EQ(r->actual_length, 2u);
  EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), (std::vector<uint8_t>{0x12, 0x34}));
  // A record one byte shorter than a header is refused.
  record.resize(kUsbipHeaderSize - 1);
  EXPECT_FALSE(decode_reply(record));
}
