// Descriptors as the host reads them through the standard requests: cut to its lengths, patched to
// the audio mode and rates, and the strings with their log lines.
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "softdev/device/descriptors.h"
#include "softdev/device/string_descriptors.h"
#include "tests/support/soft_device_scope.h"
#include "tests/unit/softdev/standard_requests_fixture.h"

using namespace standard_requests_testing;
using namespace zelto::common;
using namespace zelto::softdev;

namespace {

TEST_F(StandardRequests, ConfigurationFormByTransferBufferAndCutToBothLengths) {
  // transfer_buffer_length 9 picks the short form (no rate patch); any other value the full
  // configuration, patched first. The reply is then cut to wLength and to the transfer buffer.
  struct Case {
    int64_t transfer_length;
    uint16_t wLength;
    std::size_t reply_bytes;
    bool full_form;
  };
  const Case cases[] = {
      {9, 9, 9, false},  {9, 255, 9, false}, {255, 255, 199, true}, {4, 4, 4, true},
      {4, 255, 4, true}, {255, 9, 9, true},  {255, 0, 0, true},     {1000, 1000, 199, true},
  };
  const Bytes full = soft_device().device_descriptors.joined_configuration();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.transfer_length << "/" << c.wLength);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    EXPECT_EQ(call(get_descriptor(USB_DT_CONFIG, 0, c.wLength), c.transfer_length), 1);
    ASSERT_EQ(rec_.records().size(), 1u);
    EXPECT_EQ(rec_.records()[0].size(), kUsbipHeaderBytes + c.reply_bytes);
    EXPECT_EQ(last_header().actual_length, c.reply_bytes);
    EXPECT_EQ(last_header().status, 0);
    EXPECT_EQ(last_data(), Bytes(full.begin(), full.begin() + static_cast<long>(c.reply_bytes)));
    EXPECT_EQ(info_lines(log, "Send Config Descriptor"), 1);
    EXPECT_EQ(info_lines(log, "cfg total len 199"), c.full_form ? 1 : 0);
    EXPECT_EQ(log.count("usb pb samp freq 48khz"), c.full_form ? 1 : 0);
  }
}

TEST_F(StandardRequests, FullConfigurationAnnouncesTheCurrentRates) {
  struct Case {
    uint32_t mode, pb, cp;
    uint32_t speaker_hz;
    uint16_t speaker_packet;
    uint32_t mic_hz;
    uint16_t mic_packet;
    const char* pb_line;
    const char* cp_line;
  };
  const Case cases[] = {
      // Playback mode runs both directions at 16 kHz.
      {1, 16000, 16000, 16000, 32, 16000, 32, "usb pb samp freq 16khz", "usb cp samp freq 16khz"},
      {0, 48000, 48000, 48000, 96, 48000, 96, "usb pb samp freq 48khz", "usb cp samp freq 48khz"},
      // 8 kHz capture still announces 32-byte packets.
      {0, 48000, 8000, 48000, 96, 8000, 32, "usb pb samp freq 48khz", "usb cp samp freq 8khz"},
      {0, 16000, 48000, 16000, 32, 48000, 96, "usb pb samp freq 16khz", "usb cp samp freq 48khz"},
      // A rate without a format of its own leaves the stored one.
      {0, 44100, 32000, 48000, 96, 48000, 96, "usb pb samp freq 48khz", "usb cp samp freq 48khz"},
      {0, 8000, 44100, 48000, 96, 48000, 96, "usb pb samp freq 48khz", "usb cp samp freq 48khz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.pb << "/" << c.cp);
    SoftDeviceScope fresh;  // each case from the stored descriptors
    set_mode(c.mode, c.pb, c.cp);
    LogCapture log(ZELTO_DBG_WRN);
    rec_.clear();
    ASSERT_EQ(call(get_descriptor(USB_DT_CONFIG, 0, 255)), 1);
    const Bytes d = last_data();
    ASSERT_EQ(d.size(), kConfigurationBytes);
    EXPECT_EQ(le24(d, kSpeakerFreqAt), c.speaker_hz);
    EXPECT_EQ(le16(d, kSpeakerPacketAt), c.speaker_packet);
    EXPECT_EQ(le24(d, kMicFreqAt), c.mic_hz);
    EXPECT_EQ(le16(d, kMicPacketAt), c.mic_packet);
    EXPECT_EQ(info_lines(log, c.pb_line), 1);
    EXPECT_EQ(info_lines(log, c.cp_line), 1);
    EXPECT_EQ(log.count("samp freq"), 2);
  }
}

TEST_F(StandardRequests, RatePatchIsNeverUndone) {
  set_mode(0, 16000, 8000);
  ASSERT_EQ(call(get_descriptor(USB_DT_CONFIG, 0, 255)), 1);
  set_mode(0, 48000, 48000);
  LogCapture log(ZELTO_DBG_WRN);
  ASSERT_EQ(call(get_descriptor(USB_DT_CONFIG, 0, 255)), 1);
  const Bytes d = last_data();
  EXPECT_EQ(le24(d, kSpeakerFreqAt), 16000u);
  EXPECT_EQ(le16(d, kSpeakerPacketAt), 32);
  EXPECT_EQ(le24(d, kMicFreqAt), 8000u);
  EXPECT_EQ(le16(d, kMicPacketAt), 32);
  EXPECT_EQ(info_lines(log, "usb pb samp freq 48khz"), 1);
}

TEST_F(StandardRequests, DeviceDescriptorProductIdFollowsTheReRoutePairAndKeepsTheLastPatch) {
  // One run: patches accumulate, a pair without an id keeps the last one.
  struct Step {
    uint32_t mode, pb, cp;
    uint16_t product_id;
    const char* line;  // nullptr: no idProduct line
  };
  const Step steps[] = {
      {1, 48000, 48000, 0x4055, nullptr},
      {0, 44100, 48000, 0x4055, nullptr},
      {0, 48000, 48000, 0x0046, "device_desc.idProduct = 0x0046"},
      {0, 48000, 16000, 0x0048, "device_desc.idProduct = 0x0048"},
      {0, 44100, 16000, 0x0048, nullptr},
      {0, 16000, 16000, 0x0047, "device_desc.idProduct = 0x0047"},
      {0, 16000, 48000, 0x0049, "device_desc.idProduct = 0x0049"},
      {1, 48000, 48000, 0x0049, nullptr},  // playback mode sends the descriptor as stored
  };
  settings_->USB_VENDOR_ID = 0xABCD;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.mode << " " << s.pb << "/" << s.cp);
    set_mode(s.mode, s.pb, s.cp);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    ASSERT_EQ(call(get_descriptor(USB_DT_DEVICE, 0, 64)), 1);
    const Bytes d = last_data();
    ASSERT_EQ(d.size(), kDeviceDescriptorBytes);
    EXPECT_EQ(le16(d, kDeviceOffIdVendor), 0xABCD);
    EXPECT_EQ(le16(d, kDeviceOffIdProduct), s.product_id);
    EXPECT_EQ(info_lines(log, "Send Device Descriptor"), 1);
    EXPECT_EQ(log.count("device_desc.idProduct"), s.line != nullptr ? 1 : 0);
    if (s.line != nullptr) {
      EXPECT_EQ(info_lines(log, s.line), 1);
    }
  }
  // The host's first read asks for 8 bytes: it gets 8.
  rec_.clear();
  ASSERT_EQ(call(get_descriptor(USB_DT_DEVICE, 0, 8)), 1);
  const auto whole =
      soft_device().device_descriptors.device_descriptor(static_cast<uint16_t>(settings().USB_VENDOR_ID));
  EXPECT_EQ(last_data(), Bytes(whole.begin(), whole.begin() + 8));
}

TEST_F(StandardRequests, StringsWholeOrFirstWordWithTheirLines) {
  struct Case {
    uint8_t index;
    uint16_t wLength;
    std::size_t reply_bytes;
    const char* bytes;  // hex of the reply, or nullptr: the descriptor's first reply_bytes
    const char* line;
  };
  const Case cases[] = {
      {5, 4, 4, "34 03 43 00", "MicInFirstWord"},
      {5, 0x0104, 4, "34 03 43 00", "MicInFirstWord"},  // only the low byte of wLength counts
      {5, 255, 52, nullptr, "MicInInt"},
      {4, 4, 4, "26 03 43 00", "CrvFirstWord"},
      {4, 255, 38, nullptr, "CrvConnect"},
      {6, 4, 4, "36 03 43 00", "AudioOutFirstWord"},
      {6, 255, 54, nullptr, "AudioOutInt"},
      {7, 0x0204, 4, "1C 03 48 00", "HIDFirstWord"},
      {7, 255, 28, nullptr, "HIDInt"},
      {0, 255, 4, "04 03 09 04", "0x00 DUMP : "},
      {1, 255, 38, nullptr, "CrvConnect 0x01 index "},
      {1, 4, 4, "26 03 43 00", "CrvConnect 0x01 index "},  // always whole, but never beyond wLength
      {3, 255, 22, nullptr, "0x03 DUMP : "},
      {0x21, 255, 36, nullptr, "UCQReq"},
      {0x21, 2, 2, "24 03", "UCQReq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.index) << " wLength " << c.wLength);
    // Above the full level: every line, no dumps.
    LogCapture log(ZELTO_DBG_FULL + 1);
    rec_.clear();
    ASSERT_EQ(call(get_descriptor(USB_DT_STRING, c.index, c.wLength, kLangEnUs)), 1);
    const auto whole = string_descriptor(c.index);
    const Bytes expected = c.bytes != nullptr ? hex(c.bytes) : Bytes(whole.begin(), whole.begin() + c.reply_bytes);
    EXPECT_EQ(last_data(), expected);
    EXPECT_EQ(last_header().actual_length, c.reply_bytes);
    EXPECT_EQ(info_lines(log, "Send String Descriptor"), 1);
    EXPECT_EQ(info_lines(log, c.line), 1);
  }
}

TEST_F(StandardRequests, StringWithoutDescriptorIsLeftUnanswered) {
  for (uint8_t index : {uint8_t{2}, uint8_t{8}, uint8_t{0x20}, uint8_t{0x22}}) {
    SCOPED_TRACE(static_cast<int>(index));
    LogCapture log(ZELTO_DBG_VDBG);
    EXPECT_EQ(call(get_descriptor(USB_DT_STRING, index, 255)), 0);
    EXPECT_TRUE(rec_.records().empty());
    EXPECT_EQ(log.count("ERR: "), 1);
    EXPECT_EQ(log.count("Have to HANDLE THIS STRING DESCRIPTOR REQUEST !!!!!!!!!!!!!!!!! "), 1);
  }
}

}  // namespace
