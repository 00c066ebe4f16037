// Standard requests to the device: the descriptors as the host reads them (cut to its lengths,
// patched to the audio mode and rates), the configuration and interface queries, the status
// replies, the log lines and the full-level dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "softdev/audio/sample_rates.h"
#include "softdev/device/descriptors.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/device/string_descriptors.h"
#include "softdev/usbip/usb_request.h"
#include "tests/support/log_capture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/usb_records.h"

namespace {

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// Request type 0x80 sets the direction bit for device-to-host, with a standard type and a device
// recipient; 0x00 is host-to-device with the same type and recipient.
constexpr uint8_t kDeviceIn = 0x80;
constexpr uint8_t kDeviceOut = 0x00;
constexpr uint16_t kLangEnUs = 0x0409;

// Offsets of the patched fields in the joined configuration.
constexpr std::size_t kSpeakerFreqAt = 95 + kFormatOffSamFreq;
// Each base is where the descriptor holding the field begins inside the joined configuration.
// Adding the field's offset within that descriptor gives the absolute byte that le24 or le16
// reads.
constexpr std::size_t kSpeakerPacketAt = 106 + kEndpointOffMaxPacket;
constexpr std::size_t kMicFreqAt = 147 + kFormatOffSamFreq;
constexpr std::size_t kMicPacketAt = 158 + kEndpointOffMaxPacket;

// Splits on whitespace and reads each cell as hex, so "1C 03 48 00" gives 0x1C, 0x03, 0x48, 0x00;
// a non-hex cell makes std::stoul throw.
Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes out;
  std::string cell;
  while (in >> cell) out.push_back(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
  return out;
}

// wValue carries the descriptor type in its high byte and the index in its low byte, so a string
// read (type 3) for index 5 gives 0x0305. wIndex defaults to 0 and carries the language for
// strings.
ControlSetup get_descriptor(uint8_t type, uint8_t index, uint16_t wLength, uint16_t wIndex = 0) {
  return {kDeviceIn, USB_REQ_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index), wIndex, wLength};
}

// Reads three bytes little-endian: 80 BB 00 gives 0xBB80, which is 48000. The sample-rate fields
// are three bytes wide, so there is no fourth byte.
uint32_t le24(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Information lines whose text is exactly `text`.
int info_lines(LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.lines()) {
    // The match is a suffix test on the tag prefix plus text. Anything the logger puts before the
    // tag is ignored, but a line where text is followed by more characters does not count.
    const std::string tail = "Norvex: " + text;
    if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

// The dump line of a written record: every byte as "0x%02x ".
std::string dump_of(const Bytes& record) {
  std::string s;
  // Eight chars hold the five of "0x%02x " plus the terminating NUL; byte 3 prints as "0x03 ", so
  // every dump ends with a space.
  char cell[8];
  for (uint8_t b : record) {
    std::snprintf(cell, sizeof cell, "0x%02x ", b);
    s += cell;
  }
  return s;
}

// Descriptor patches, interface alternates and the two sample rates are process-wide. The fixture
// therefore resets them on construction and again on destruction, so no test sees another's
// patches.
class StandardRequests : public ::testing::Test {
 protected:
  // The rates are captured in the initializer list, before set_mode overwrites them, so the
  // destructor can put back what was there before the test.
  StandardRequests()
      : pb_(pb_samp_freq.load()), cp_(cp_samp_freq.load()) {
    reset_descriptor_defaults();
    reset_interface_alternates();
    settings_->USB_VENDOR_ID = kDefaultUsbVendorId;
    // Every test starts in mode 0 with both directions at 48 kHz unless it calls set_mode itself.
    set_mode(0, 48000, 48000);
  }
  ~StandardRequests() override {
    pb_samp_freq = pb_;
    cp_samp_freq = cp_;
    reset_descriptor_defaults();
    reset_interface_alternates();
  }

  // Only stores the values; as the rate and product-id tests show, the descriptors are patched
  // from them when the next request is handled.
  void set_mode(uint32_t mode, uint32_t pb, uint32_t cp) {
    settings_->PLAYBACK_MODE_EN = mode;
    pb_samp_freq = pb;
    cp_samp_freq = cp;
  }

  // Runs one request through the handler; transfer_length -1 means wLength.
  int call(const ControlSetup& setup, int64_t transfer_length = -1) {
    // seqnum_ is incremented first, so the first request of a test carries 101; a transfer_length
    // of -1 lets the record use wLength as its transfer buffer length.
    const Bytes record = testing_support::control_record(++seqnum_, setup, {}, transfer_length);
    // The handler returns 1 when a reply was written, and 0 when the request is left unanswered or
    // the write fails.
    return process_standard_device_requests(rec_.writer(), make_usb_request(record));
  }
  Bytes last_data() const { return rec_.data(rec_.records().size() - 1); }
  UsbipReplyHeader last_header() const { return rec_.header(rec_.records().size() - 1); }

  RecordingWriter rec_;
  uint32_t seqnum_ = 100;
  SettingsScope settings_;

 private:
  uint32_t pb_, cp_;
};

TEST_F(StandardRequests, ConfigurationFormByTransferBufferAndCutToBothLengths) {
  // transfer_buffer_length 9 picks the short form (no rate patch); any other value the full
  // configuration, patched first. The reply is then cut to wLength and to the transfer buffer.
  struct Case {
    int64_t transfer_length;
    uint16_t wLength;
    std::size_t reply_bytes;
    bool full_form;
  };
  // {9, 255} sends the 9-byte short form even though the host allows 255. {4, 255} patches the
  // full form but sends 4 bytes. {255, 0} patches and logs yet sends nothing. {1000, 1000} stops
  // at the 199-byte total.
  const Case cases[] = {
      {9, 9, 9, false},     {9, 255, 9, false},  {255, 255, 199, true}, {4, 4, 4, true},
      {4, 255, 4, true},    {255, 9, 9, true},   {255, 0, 0, true},     {1000, 1000, 199, true},
  };
  // This is taken before any request, and the full-form replies must equal it byte for byte, so
  // the fixture's 48 kHz patch must write the values already stored.
  const Bytes full = joined_configuration();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.transfer_length << "/" << c.wLength);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    EXPECT_EQ(call(get_descriptor(USB_DT_CONFIG, 0, c.wLength), c.transfer_length), 1);
    ASSERT_EQ(rec_.records().size(), 1u);
    // The record is the fixed header followed by exactly the payload, so its size checks the cut
    // as well as actual_length does.
    EXPECT_EQ(rec_.records()[0].size(), kUsbipHeaderBytes + c.reply_bytes);
    EXPECT_EQ(last_header().actual_length, c.reply_bytes);
    EXPECT_EQ(last_header().status, 0);
    EXPECT_EQ(last_data(), Bytes(full.begin(), full.begin() + static_cast<long>(c.reply_bytes)));
    EXPECT_EQ(info_lines(log, "Send Config Descriptor"), 1);
    EXPECT_EQ(info_lines(log, "cfg total len 199"), c.full_form ? 1 : 0);
    // The rate line is counted as a substring; the short form logs neither it nor the total
    // length.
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
  // Packet sizes follow the rate: 48000 gives 96, while 16000 and 8000 give 32. Playback at 44100
  // or 8000, and capture at 32000 or 44100, leave the stored 48000 and 96 and are logged as 48khz.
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
    // Patches persist across requests, so each case restores the stored descriptors before setting
    // its rates.
    reset_descriptor_defaults();
    set_mode(c.mode, c.pb, c.cp);
    // Although capture is at the warning level, the two rate lines must still appear, and exactly
    // two lines mention samp freq.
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

// Once 16000/8000 has been patched in, a later request at 48000/48000 still returns 16000 and 8000
// with 32-byte packets, although its log line reports 48khz.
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

// The pair of rates picks the product id: 48000/48000 gives 0x0046, 48000/16000 gives 0x0048,
// 16000/16000 gives 0x0047, and 16000/48000 gives 0x0049. A pair with 44100, or playback mode,
// keeps the stored id: first the default 0x4055, finally 0x0049.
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
  // device_descriptor() now holds the last patch, 0x0049, so the 8-byte read is compared against
  // the patched bytes.
  EXPECT_EQ(last_data(), Bytes(device_descriptor().begin(), device_descriptor().begin() + 8));
}

TEST_F(StandardRequests, StringsWholeOrFirstWordWithTheirLines) {
  struct Case {
    uint8_t index;
    uint16_t wLength;
    std::size_t reply_bytes;
    const char* bytes;  // hex of the reply, or nullptr: the descriptor's first reply_bytes
    const char* line;
  };
  // The first byte of each first word is the descriptor's bLength and matches the whole reply:
  // 0x34 is 52, 0x26 is 38, 0x36 is 54, 0x1C is 28 and 0x24 is 36. Index 0 answers its 4 bytes
  // even for wLength 255.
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
    // The whole stored descriptor is used for cases that expect a prefix of it rather than fixed
    // bytes.
    const auto whole = string_descriptor(c.index);
    const Bytes expected = c.bytes != nullptr ? hex(c.bytes) : Bytes(whole.begin(), whole.begin() + c.reply_bytes);
    EXPECT_EQ(last_data(), expected);
    EXPECT_EQ(last_header().actual_length, c.reply_bytes);
    EXPECT_EQ(info_lines(log, "Send String Descriptor"), 1);
    EXPECT_EQ(info_lines(log, c.line), 1);
  }
}

// Indices 2, 8, 0x20 and 0x22 have no descriptor, so the handler returns 0, writes nothing and
// logs one error line. rec_ is never cleared here because no case may write.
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

TEST_F(StandardRequests, OtherRequestsByCode) {
  interface_alternate[2] = 1;
  struct Case {
    const char* name;
    ControlSetup setup;
    int result;
    std::optional<Bytes> data;  // nullopt: no reply at all
    std::vector<const char*> info;
    std::vector<const char*> errors;
  };
  const char* const kStill = "Need to handle this, But still continuing by replying the request";
  const Case cases[] = {
      {"GET_CONFIGURATION", {kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, 1, Bytes{1}, {"Get Confiuration Request"}, {}},
      {"GET_CONFIGURATION wLength 0", {kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 0}, 1, Bytes{}, {}, {}},
      {"SET_CONFIGURATION", {kDeviceOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0}, 1, Bytes{}, {"Set Configuration Request"}, {}},
      // Answered now, but still the error line it always was.
      {"GET_INTERFACE 2", {kDeviceIn, USB_REQ_GET_INTERFACE, 0, 2, 1}, 1, Bytes{1}, {}, {"Get Interface Request"}},
      {"GET_INTERFACE 1", {kDeviceIn, USB_REQ_GET_INTERFACE, 0, 1, 1}, 1, Bytes{0}, {}, {"Get Interface Request"}},
      {"GET_INTERFACE 4", {kDeviceIn, USB_REQ_GET_INTERFACE, 0, 0x0104, 1}, 0, std::nullopt, {}, {}},
      {"SET_INTERFACE", {kDeviceOut, USB_REQ_SET_INTERFACE, 1, 1, 0}, 1, Bytes{}, {"Set Interface Request"}, {}},
      {"GET_STATUS", {kDeviceIn, USB_REQ_GET_STATUS, 0, 0, 2}, 1, Bytes{0, 0}, {}, {}},
      {"GET_STATUS wLength 1", {kDeviceIn, USB_REQ_GET_STATUS, 0, 0, 1}, 1, Bytes{0}, {}, {}},
      {"SET_ADDRESS", {kDeviceOut, USB_REQ_SET_ADDRESS, 5, 0, 0}, 1, Bytes{}, {},
       {kStill, "Need to Handle standard device request"}},
      {"SET_FEATURE", {kDeviceOut, USB_REQ_SET_FEATURE, 1, 0, 0}, 1, Bytes{}, {},
       {kStill, "Need to Handle standard device request"}},
      {"SYNCH_FRAME", {kDeviceIn, 12, 0, 0, 2}, 1, Bytes{}, {}, {kStill, "Need to Handle standard device request"}},
      {"GET_DESCRIPTOR qualifier", get_descriptor(6, 0, 10), 1, Bytes{}, {},
       {"Not supported standard descrptor Request", kStill}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(ZELTO_DBG_VDBG);
    rec_.clear();
    EXPECT_EQ(call(c.setup), c.result);
    if (!c.data) {
      EXPECT_TRUE(rec_.records().empty());
      continue;
    }
    ASSERT_EQ(rec_.records().size(), 1u);
    const UsbipReplyHeader h = last_header();
    // The expected header comes from a record with the same seqnum_, which already holds the
    // number call() sent, and uses the payload size as actual length.
    EXPECT_EQ(h, control_reply_header(make_usb_request(testing_support::control_record(seqnum_, c.setup)).header,
                                      static_cast<uint32_t>(c.data->size())));
    EXPECT_EQ(last_data(), *c.data);
    for (const char* line : c.info) EXPECT_EQ(info_lines(log, line), 1) << line;
    for (const char* line : c.errors) EXPECT_EQ(log.count(line), 1) << line;
    // Each listed error must be the only error output, so an extra error line fails the case.
    EXPECT_EQ(log.count("ERR: "), static_cast<int>(c.errors.size()));
  }
}

TEST_F(StandardRequests, DumpsOfTheWrittenReplyOnlyAtTheFullLevel) {
  struct Request {
    const char* title;
    ControlSetup setup;
  };
  const Request requests[] = {
      {"DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_DEVICE : ", get_descriptor(USB_DT_DEVICE, 0, 18)},
      {"DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_CONFIG : ", get_descriptor(USB_DT_CONFIG, 0, 255)},
      {"DUMP O/P USB_REQ_GET_DESCRIPTOR USB_DT_CONFIG : ", get_descriptor(USB_DT_CONFIG, 0, 9)},
      {"0x00 DUMP : ", get_descriptor(USB_DT_STRING, 0, 255)},
      {"CrvConnect 0x01 index ", get_descriptor(USB_DT_STRING, 1, 255)},
      {"0x03 DUMP : ", get_descriptor(USB_DT_STRING, 3, 255)},
      {"CrvFirstWord", get_descriptor(USB_DT_STRING, 4, 4)},
  };
  struct Level {
    uint32_t level;
    bool title, bytes;
  };
  // Levels run one below, at, and one above the full level; only the full level dumps bytes, and
  // below it even the title is missing.
  const Level levels[] = {{ZELTO_DBG_FULL - 1, false, false}, {ZELTO_DBG_FULL, true, true}, {ZELTO_DBG_FULL + 1, true, false}};
  for (const auto& req : requests) {
    for (const auto& lv : levels) {
      SCOPED_TRACE(testing::Message() << req.title << " at " << lv.level);
      LogCapture log(lv.level);
      rec_.clear();
      ASSERT_EQ(call(req.setup), 1);
      // The dump spans the whole record, header included, and is matched as an entire line.
      const std::string bytes = dump_of(rec_.records().at(0));
      const auto lines = log.lines();
      const int byte_lines = static_cast<int>(std::count(lines.begin(), lines.end(), bytes));
      EXPECT_EQ(info_lines(log, req.title), lv.title ? 1 : 0);
      EXPECT_EQ(byte_lines, lv.bytes ? 1 : 0);
      // The header is part of the dump.
      EXPECT_EQ(bytes.rfind("0x03 0x00 0x00 0x00 ", 0), 0u);
    }
  }
  // A string logged at level 5 is never dumped.
  LogCapture log(ZELTO_DBG_FULL);
  ASSERT_EQ(call(get_descriptor(USB_DT_STRING, 5, 255)), 1);
  EXPECT_EQ(log.count("0x03 0x00 0x00 0x00 "), 0);
}

// Every write fails with code 5, set once before the loop; each request must then return 0, log
// the failure and dump nothing.
TEST_F(StandardRequests, FailedWritesAreLoggedAndGiveZero) {
  struct Case {
    ControlSetup setup;
    const char* line;
  };
  const Case cases[] = {
      {get_descriptor(USB_DT_DEVICE, 0, 18), "Write dev failed 5"},
      {get_descriptor(USB_DT_CONFIG, 0, 255), "Write dev failed"},
      {get_descriptor(USB_DT_STRING, 5, 255), "Write dev failed"},
      {{kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, "Write dev failed"},
      {{kDeviceOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0}, "Write dev failed"},
  };
  rec_.fail_with(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log(ZELTO_DBG_FULL);
    EXPECT_EQ(call(c.setup), 0);
    EXPECT_TRUE(rec_.writer().attempted());
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_EQ(log.count("0x03 0x00"), 0);  // nothing was written, nothing dumped
    rec_.writer().clear_attempted();
  }
}

}  // namespace
