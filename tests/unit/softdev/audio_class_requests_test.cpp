#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "link/transport/ctl_link.h"
#include "link/transport/link_state.h"
#include "link/pairing/session_state.h"
#include "link/xml/xml_documents.h"
#include "link/xml/xml_requests.h"
#include "media/playback/pacing_drift.h"
#include "media/reroute/reroute_threads.h"
#include "media/rtp/srtp_keys.h"
#include "platform/os/event.h"
#include "softdev/audio/audio_control_state.h"
#include "softdev/audio/audio_flags.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/usbip/link_replies.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/audio/pc_srtp_key.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/link_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/phone_link_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/usb_records.h"

namespace {

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// Setup packets as the host sends them.
constexpr uint8_t kClassInterfaceOut = 0x21;
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kStandardInterfaceOut = 0x01;
constexpr uint8_t kStandardInterfaceIn = 0x81;
constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84;
constexpr uint8_t kMute = 1, kVolume = 2, kBass = 3;
constexpr uint8_t kFeatureUnit = 2;

ControlSetup feature_unit(uint8_t bRequest, uint8_t selector, uint16_t wLength) {
  const bool in = (bRequest & 0x80) != 0;
  return {in ? kClassInterfaceIn : kClassInterfaceOut, bRequest, static_cast<uint16_t>(selector << 8),
          static_cast<uint16_t>(kFeatureUnit << 8), wLength};
}
ControlSetup set_interface(uint8_t interface, uint8_t alternate) {
  return {kStandardInterfaceOut, USB_REQ_SET_INTERFACE, alternate, interface, 0};
}
ControlSetup get_interface(uint8_t interface) { return {kStandardInterfaceIn, USB_REQ_GET_INTERFACE, 0, interface, 1}; }

// A value no handler writes, so that "left alone" shows.
constexpr int kUntouched = 5;
constexpr int64_t kUntouchedDrift = 1234;
constexpr int32_t kUntouchedEmptyCount = 7;
constexpr uint8_t kUntouchedKeyOctet = 0xA5;

// Keys from a fixed source, so that a key that reaches the log can be searched for.
constexpr uint8_t kScriptedKeyFirst = 'a';
int printable_source(uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(kScriptedKeyFirst + i);
  return 0;
}
int failing_source(uint8_t*, std::size_t) { return 9; }

class AudioClassRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing_support::attach_test_control_link();
    ASSERT_GE(peer_, 0);
    set_xml_request_sources({});
    saved_state_ = Soft_device_state.load();
    // The link thread holds both gates for the session.
    pb_gate_ = platform::create_event(kPbStartStopEventName, platform::ResetMode::Manual, false);
    cp_gate_ = platform::create_event(kCpStartStopEventName, platform::ResetMode::Manual, false);
    ASSERT_TRUE(pb_gate_ && cp_gate_);
    m_bMuted = 0;
    m_wVol = kInitialVolume;
    reset_interface_alternates();
    reset_audio_rings();
  }
  void TearDown() override {
    ctl_socket.close();
    link_kind.store(LINK_NONE);
    close(peer_);
    Soft_device_state.store(saved_state_);
    set_srtp_random_source(nullptr);
    spk_active.store(0);
    mic_active.store(0);
    first_render_pk.store(0);
    rtp_new_stream.store(0);
    pb_session_ok.store(0);
    mic_session_ok.store(0);
    ipp_srtp_key_received.store(0);
    cp_timer_drift_us.store(0);
    pb_rb_empty_log_count.store(0);
    reset_interface_alternates();
    reset_audio_rings();
  }

  int run(const ControlSetup& setup, const Bytes& data = {}) {
    record_ = testing_support::control_record(++seqnum_, setup, data);
    return process_audio_class_specific_requests(writer_.writer(), make_usb_request(record_));
  }

  // The documents the phone received since the last call, each whole.
  std::vector<std::string> sent_documents() {
    return testing_support::split_xml_documents(testing_support::read_waiting(peer_));
  }

  static void preset_stream_state() {
    spk_active.store(kUntouched);
    mic_active.store(kUntouched);
    first_render_pk.store(kUntouched);
    rtp_new_stream.store(kUntouched);
    pb_session_ok.store(kUntouched);
    mic_session_ok.store(kUntouched);
    ipp_srtp_key_received.store(kUntouched);
    cp_timer_drift_us.store(kUntouchedDrift);
    pb_rb_empty_log_count.store(kUntouchedEmptyCount);
    std::lock_guard<std::mutex> hold(srtp_key_lock);
    std::memset(pc_app_srtp_key, kUntouchedKeyOctet, sizeof pc_app_srtp_key);
  }
  static bool key_untouched() {
    std::lock_guard<std::mutex> hold(srtp_key_lock);
    return std::all_of(std::begin(pc_app_srtp_key), std::end(pc_app_srtp_key), [](uint8_t b) { return b == kUntouchedKeyOctet; });
  }

  RecordingWriter writer_;
  Bytes record_;
  uint32_t seqnum_ = 100;
  int peer_ = -1;
  SettingsScope settings_;
  ControlPhoneLinkScope phone_link_;
  int32_t saved_state_ = 0;
  platform::Event pb_gate_;
  platform::Event cp_gate_;
};

// ---------------------------------------------------------------------------------------------
// Mute and volume

TEST_F(AudioClassRequestsTest, MuteAndVolumeAnswerTheLastSetValueAndTheRangeLeavesItAlone) {
  struct Step {
    ControlSetup setup;
    Bytes data;
    std::optional<Bytes> answer;  // nullopt: status reply
    const char* log_line;
  };
  const Step steps[] = {
      {feature_unit(GET_CUR, kVolume, 2), {}, Bytes{0xFB, 0xFF}, "VOL CONTROL returns m_wVol = \xFB\xFF"},
      {feature_unit(SET_CUR, kMute, 1), {0x01}, std::nullopt, "VOL CONTROL returns m_bMuted = \x01"},
      {feature_unit(GET_CUR, kMute, 1), {}, Bytes{0x01}, "MUTE CONTROL returns muted = true"},
      {feature_unit(SET_CUR, kMute, 1), {0x00}, std::nullopt, "VOL CONTROL returns m_bMuted = "},
      {feature_unit(GET_CUR, kMute, 1), {}, Bytes{0x00}, "MUTE CONTROL returns muted = false"},
      {feature_unit(SET_CUR, kVolume, 2), {0x34, 0x12}, std::nullopt, "VOL CONTROL returns m_wVol = \x34\x12"},
      {feature_unit(GET_MIN, kVolume, 2), {}, Bytes{0xFF, 0xE2}, "VOLUME_CONTROL returning 0xFFE2= - 30dB "},
      {feature_unit(GET_CUR, kVolume, 2), {}, Bytes{0x34, 0x12}, "VOL CONTROL returns m_wVol = \x34\x12"},
      {feature_unit(GET_MAX, kVolume, 2), {}, Bytes{0x00, 0x00}, "VOLUME_CONTROL returning 0x0000=0 dB "},
      {feature_unit(GET_RES, kVolume, 2), {}, Bytes{0x00, 0x01}, "VOLUME_CONTROL returning 0x0001 = dB "},
      {feature_unit(GET_CUR, kVolume, 2), {}, Bytes{0x34, 0x12}, "VOL CONTROL returns m_wVol = \x34\x12"},
      // A volume set whose data stage did not arrive keeps the value.
      {feature_unit(SET_CUR, kVolume, 2), {0x77}, std::nullopt, "VOL CONTROL returns m_wVol = \x34\x12"},
      // Another control of the feature unit: logged as unhandled, still acknowledged.
      {feature_unit(SET_CUR, kBass, 1), {0x10}, std::nullopt, "Request Falls under other Category "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string("bRequest ") + std::to_string(s.setup.bRequest) + " selector " + std::to_string(s.setup.wValue >> 8));
    writer_.clear();
    LogCapture log(ZELTO_DBG_VDBG);
    ASSERT_EQ(run(s.setup, s.data), 1);
    ASSERT_EQ(writer_.records().size(), 1u);
    EXPECT_EQ(writer_.data(0), s.answer.value_or(Bytes{}));
    EXPECT_EQ(writer_.header(0).actual_length, s.answer ? s.answer->size() : 0u);
    EXPECT_EQ(writer_.header(0).seqnum, seqnum_);
    EXPECT_EQ(writer_.header(0).status, 0u);
    EXPECT_EQ(log.count(s.log_line), 1) << log.text();
    EXPECT_EQ(log.count((s.setup.bmRequestType & 0x80) ? "Get Class Specific Request" : "Set Class Specific Request"), 1);
  }
}

TEST_F(AudioClassRequestsTest, RequestsTheDeviceDoesNotAnswerWriteNothing) {
  const ControlSetup cases[] = {
      feature_unit(GET_MIN, kMute, 1),                                           // mute has no range
      feature_unit(0x04, kVolume, 2),                                            // SET_RES
      {kClassInterfaceOut, SET_CUR, 0x0100, 1, 3},                               // class request to a streaming interface
      {kStandardInterfaceIn, USB_REQ_GET_STATUS, 0, 2, 2},                       // standard, not SET/GET_INTERFACE
      {kStandardInterfaceOut, USB_REQ_SET_INTERFACE, 0, 5, 0},                   // no audio interface
  };
  preset_stream_state();
  for (const auto& setup : cases) {
    SCOPED_TRACE(std::to_string(setup.bRequest) + " to interface " + std::to_string(setup.wIndex & 0xFF));
    EXPECT_EQ(run(setup, {0x01, 0x02, 0x03}), 0);
    EXPECT_TRUE(writer_.records().empty());
  }
  EXPECT_EQ(spk_active.load(), kUntouched);
  EXPECT_EQ(mic_active.load(), kUntouched);
  EXPECT_EQ(m_bMuted, 0);
  EXPECT_EQ(m_wVol, kInitialVolume);
}

// ---------------------------------------------------------------------------------------------
// Streams

struct StreamCase {
  const char* name;
  uint32_t playback_mode;
  int32_t state;
  uint8_t interface;
  uint8_t alternate;
  bool gates_open_before;
  // Expected afterwards.
  int spk, mic, first_render, new_stream, pb_ok, mic_ok, ipp_key_received;
  int64_t cp_drift;
  int32_t empty_count;
  bool pb_gate_open, cp_gate_open;
  std::vector<int> xml_kinds;
  bool key_made;
  uint8_t alternate_after;
  std::vector<const char*> log_lines;
};

constexpr int U = kUntouched;
constexpr int64_t UD = kUntouchedDrift;
constexpr int32_t UE = kUntouchedEmptyCount;

const StreamCase kStreamCases[] = {
    {"speaker start, playback, state 4: flags only", 1, ENUMERATING, 1, 1, false,
     1, U, 1, 1, U, U, U, UD, UE, false, false, {}, false, 1, {"Spk Active", "Spk Active --> 101", "Spk Active --> first_render_pk 1"}},
    {"speaker start, playback, state 8: key, then PBstart", 1, PAIRED, 1, 1, false,
     1, U, 1, 1, U, U, U, UD, UE, false, false, {XML_REQ_PC_APP_SRTP_KEY, XML_REQ_PB_START}, true, 1, {"Spk Active"}},
    {"speaker start, playback, state 5", 1, ENUMERATING_COMPLETED, 1, 1, false,
     1, U, 1, 1, U, U, U, UD, UE, false, false, {XML_REQ_PC_APP_SRTP_KEY, XML_REQ_PB_START}, true, 1, {}},
    {"speaker start, re-route: render gate opens at once", 0, PAIRED, 1, 1, false,
     1, U, U, U, U, U, U, UD, UE, true, false, {}, false, 1, {"Spk Active"}},
    {"speaker stop, playback, state 8", 1, PAIRED, 1, 0, true,
     0, U, U, U, 0, U, U, UD, 0, false, true, {XML_REQ_PB_STOP}, false, 0,
     {"Spk Idle", "Spk Idle  --> 101", "Spk Idle  Error log Conuter --> 7"}},
    {"speaker stop, playback, state 4", 1, ENUMERATING, 1, 0, true,
     0, U, U, U, 0, U, U, UD, 0, false, true, {}, false, 0, {"Spk Idle"}},
    {"speaker stop, re-route", 0, PAIRED, 1, 0, true,
     0, U, U, U, 0, U, U, UD, 0, false, true, {}, false, 0, {"Spk Idle"}},
    {"speaker alternate 2 changes nothing", 1, PAIRED, 1, 2, false,
     U, U, U, U, U, U, U, UD, UE, false, false, {}, false, 0, {"SET_INTERFACE AUDIO_OUT "}},
    {"microphone start, playback, state 8", 1, PAIRED, 2, 1, false,
     U, 1, U, U, U, U, U, 0, UE, false, true, {XML_REQ_MIC_START}, false, 1, {"Mic Active", "SET_INTERFACE AUDIO_IN "}},
    {"microphone start, playback, state 4", 1, ENUMERATING, 2, 1, false,
     U, 1, U, U, U, U, U, 0, UE, false, true, {}, false, 1, {"Mic Active"}},
    {"microphone start, re-route", 0, PAIRED, 2, 1, false,
     U, 1, U, U, U, U, U, 0, UE, false, true, {}, false, 1, {"Mic Active"}},
    {"microphone stop, playback, state 8", 1, PAIRED, 2, 0, true,
     U, 0, U, U, U, 0, 0, UD, UE, true, false, {XML_REQ_MIC_STOP}, false, 0, {"Mic Idle"}},
    {"microphone stop, re-route: the phone's key flag stays", 0, PAIRED, 2, 0, true,
     U, 0, U, U, U, 0, U, UD, UE, true, false, {}, false, 0, {"Mic Idle"}},
    {"microphone alternate 2 changes nothing", 1, PAIRED, 2, 2, true,
     U, U, U, U, U, U, U, UD, UE, true, true, {}, false, 0, {"SET_INTERFACE AUDIO_IN "}},
};

TEST_F(AudioClassRequestsTest, SetInterfaceMovesFlagsGatesAndThePhoneByModeAndState) {
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    settings_->PLAYBACK_MODE_EN = c.playback_mode;
    Soft_device_state.store(c.state);
    reset_interface_alternates();
    preset_stream_state();
    for (auto& gate : {pb_gate_, cp_gate_}) c.gates_open_before ? gate->set() : gate->reset();
    writer_.clear();
    seqnum_ = 100;
    LogCapture log(ZELTO_DBG_VDBG);

    ASSERT_EQ(run(set_interface(c.interface, c.alternate)), 1);

    ASSERT_EQ(writer_.records().size(), 1u);
    EXPECT_EQ(writer_.records()[0].size(), kUsbipHeaderBytes);
    EXPECT_EQ(writer_.header(0).status, 0u);
    EXPECT_EQ(spk_active.load(), c.spk);
    EXPECT_EQ(mic_active.load(), c.mic);
    EXPECT_EQ(first_render_pk.load(), c.first_render);
    EXPECT_EQ(rtp_new_stream.load(), c.new_stream);
    EXPECT_EQ(pb_session_ok.load(), c.pb_ok);
    EXPECT_EQ(mic_session_ok.load(), c.mic_ok);
    EXPECT_EQ(ipp_srtp_key_received.load(), c.ipp_key_received);
    EXPECT_EQ(cp_timer_drift_us.load(), c.cp_drift);
    EXPECT_EQ(pb_rb_empty_log_count.load(), c.empty_count);
    EXPECT_EQ(pb_gate_->is_set(), c.pb_gate_open);
    EXPECT_EQ(cp_gate_->is_set(), c.cp_gate_open);
    EXPECT_EQ(interface_alternate[c.interface].load(), c.alternate_after);
    EXPECT_EQ(key_untouched(), !c.key_made);
    for (const char* line : c.log_lines) EXPECT_GE(log.count(line), 1) << line;

    const auto docs = sent_documents();
    ASSERT_EQ(docs.size(), c.xml_kinds.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      XmlRequestValues values;
      std::string key_text;
      if (c.xml_kinds[i] == XML_REQ_PC_APP_SRTP_KEY) {
        const std::string open = "<PcAppSrtpKey>", close = "</PcAppSrtpKey>";
        const auto from = docs[i].find(open), to = docs[i].find(close);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        key_text = docs[i].substr(from + open.size(), to - from - open.size());
        EXPECT_EQ(key_text.size(), kSrtpKeyTextChars);
        // The text carries exactly the key the outgoing stream will use.
        uint8_t octets[kSrtpKeyOctets] = {};
        ASSERT_EQ(base64_decode_bytes(key_text.data(), key_text.size(), octets, sizeof octets), static_cast<long>(kSrtpKeyOctets));
        std::lock_guard<std::mutex> hold(srtp_key_lock);
        EXPECT_EQ(std::memcmp(octets, pc_app_srtp_key, kSrtpKeyOctets), 0);
        EXPECT_EQ(pc_app_srtp_key[kSrtpKeyOctets], 0);
        values.text = key_text;
      }
      EXPECT_EQ(docs[i], build_xml_request(c.xml_kinds[i], true, values)) << "document " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A stopped stream leaves no audio behind for the next one.

// An isochronous OUT request of one 10 ms block at 16 kHz, every byte `fill`.
constexpr uint32_t kBlockBytes = 320;
constexpr uint32_t kIsochPackets = 10;
void store_speaker_block(uint32_t seqnum, uint8_t fill) {
  process_Isoch_out_requests(make_usb_request(
      testing_support::endpoint_record(seqnum, kEpIsochOut, 0, kBlockBytes, Bytes(kBlockBytes, fill), kIsochPackets)));
}

TEST_F(AudioClassRequestsTest, SpeakerStopDropsUnplayedAudioButAnswersEveryRequest) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode == 1 ? "playback mode" : "re-route mode");
    settings_->PLAYBACK_MODE_EN = mode;
    Soft_device_state.store(PAIRED);
    reset_audio_rings();
    ASSERT_EQ(run(set_interface(1, 1)), 1);
    // Four blocks of the stream: the render side has played the first, whose acknowledgement
    // still waits for the link loop; three are stored unplayed.
    for (uint32_t i = 0; i < 4; ++i) store_speaker_block(11 + i, static_cast<uint8_t>(0x11 + i));
    {
      std::lock_guard<std::mutex> g(pb_ring_lock);
      ASSERT_EQ(pb_ring_read(nullptr, 0, kPbReadMono), 0);
    }
    writer_.clear();

    ASSERT_EQ(run(set_interface(1, 0)), 1);

    // Every request of the stopped stream is answered, in the order the host sent them, and the
    // stop itself last.
    ASSERT_EQ(writer_.records().size(), 5u);
    for (uint32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(writer_.records()[i].size(), kIsochOutAckBytes);
      EXPECT_EQ(writer_.header(i).seqnum, 11 + i);
      EXPECT_EQ(writer_.header(i).ep, kEpIsochOut);
      EXPECT_EQ(writer_.header(i).number_of_packets, kIsochPackets);
      EXPECT_EQ(writer_.header(i).status, 0);
    }
    EXPECT_EQ(writer_.header(4).seqnum, seqnum_);
    EXPECT_EQ(writer_.records()[4].size(), kUsbipHeaderBytes);

    // Nothing is left to play, nor to acknowledge a second time.
    uint8_t period[kBlockBytes];
    {
      std::lock_guard<std::mutex> g(pb_ring_lock);
      EXPECT_EQ(pb_ring_read(period, sizeof period, kPbReadMono), -1);
      EXPECT_TRUE(isoch_out_done_head.empty());
    }

    // The next stream's first period plays the next stream's first block.
    ASSERT_EQ(run(set_interface(1, 1)), 1);
    store_speaker_block(20, 0x20);
    {
      std::lock_guard<std::mutex> g(pb_ring_lock);
      ASSERT_GE(pb_ring_read(period, sizeof period, kPbReadMono), 0);
    }
    EXPECT_EQ(Bytes(std::begin(period), std::end(period)), Bytes(kBlockBytes, 0x20));
    sent_documents();
  }
}

TEST_F(AudioClassRequestsTest, SpeakerStopWithNothingStoredWritesOnlyItsOwnReply) {
  ASSERT_EQ(run(set_interface(1, 1)), 1);
  writer_.clear();
  ASSERT_EQ(run(set_interface(1, 0)), 1);
  ASSERT_EQ(writer_.records().size(), 1u);
  EXPECT_EQ(writer_.header(0).seqnum, seqnum_);
}

TEST_F(AudioClassRequestsTest, MicrophoneStopDropsCaptureAudioNotYetDelivered) {
  constexpr uint16_t kMono = 1;
  const Bytes stale(kBlockBytes, 0x31), fresh(kBlockBytes, 0x41);
  ASSERT_EQ(run(set_interface(2, 1)), 1);
  {
    std::lock_guard<std::mutex> g(cp_ring_lock);
    cp_ring_write(stale.data(), stale.size(), kMono);
    cp_ring_write(stale.data(), stale.size(), kMono);
  }
  ASSERT_EQ(run(set_interface(2, 0)), 1);
  ASSERT_EQ(run(set_interface(2, 1)), 1);
  {
    std::lock_guard<std::mutex> g(cp_ring_lock);
    cp_ring_write(fresh.data(), fresh.size(), kMono);
  }
  Bytes delivered(kBlockBytes);
  {
    std::lock_guard<std::mutex> g(cp_ring_lock);
    EXPECT_EQ(cp_ring_read(delivered.data(), delivered.size()), kBlockBytes);
  }
  EXPECT_EQ(delivered, fresh);
}

TEST_F(AudioClassRequestsTest, ARepeatedSpeakerStartHandsThePhoneANewKey) {
  settings_->PLAYBACK_MODE_EN = 1;
  Soft_device_state.store(PAIRED);
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run(set_interface(1, 1)), 1);
    const auto docs = sent_documents();
    ASSERT_EQ(docs.size(), 2u);
    keys.push_back(docs[0]);
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(AudioClassRequestsTest, AFailedKeyDrawStartsTheSpeakerWithoutTellingThePhone) {
  settings_->PLAYBACK_MODE_EN = 1;
  Soft_device_state.store(PAIRED);
  ASSERT_EQ(run(set_interface(1, 1)), 1);  // an earlier stream's key
  sent_documents();
  set_srtp_random_source(failing_source);
  writer_.clear();
  LogCapture log(ZELTO_DBG_VDBG);

  ASSERT_EQ(run(set_interface(1, 1)), 1);

  EXPECT_EQ(log.count("srtp key generation failed with error code 9"), 1);
  EXPECT_TRUE(sent_documents().empty());
  EXPECT_EQ(spk_active.load(), 1);
  EXPECT_EQ(first_render_pk.load(), 1);
  ASSERT_EQ(writer_.records().size(), 1u);
  std::lock_guard<std::mutex> hold(srtp_key_lock);
  EXPECT_TRUE(std::all_of(std::begin(pc_app_srtp_key), std::end(pc_app_srtp_key), [](uint8_t b) { return b == 0; }));
}

TEST_F(AudioClassRequestsTest, TheKeyNeverReachesTheLogEvenAtTheDumpLevel) {
  settings_->PLAYBACK_MODE_EN = 1;
  Soft_device_state.store(PAIRED);
  set_srtp_random_source(printable_source);
  LogCapture log(ZELTO_DBG_FULL);

  ASSERT_EQ(run(set_interface(1, 1)), 1);

  const auto docs = sent_documents();
  ASSERT_EQ(docs.size(), 2u);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Spk Active"), std::string::npos);
  const std::string open = "<PcAppSrtpKey>";
  const std::string key_text = docs[0].substr(docs[0].find(open) + open.size(), kSrtpKeyTextChars);
  EXPECT_EQ(logged.find(key_text), std::string::npos);
  EXPECT_EQ(logged.find(key_text.substr(0, 8)), std::string::npos);
  EXPECT_EQ(logged.find("abcdefgh"), std::string::npos);
}

TEST_F(AudioClassRequestsTest, GetInterfaceAnswersTheCurrentAlternate) {
  struct Step {
    ControlSetup setup;
    std::optional<uint8_t> answer;  // nullopt: status reply to a SET_INTERFACE
  };
  const Step steps[] = {
      {get_interface(0), 0},     {get_interface(1), 0},     {get_interface(2), 0},
      {set_interface(1, 1), {}}, {get_interface(1), 1},     {get_interface(2), 0},
      {set_interface(2, 1), {}}, {set_interface(1, 2), {}}, {get_interface(1), 1},
      {get_interface(2), 1},     {set_interface(1, 0), {}}, {get_interface(1), 0},
      {get_interface(0), 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.setup.bRequest) + " interface " + std::to_string(s.setup.wIndex) + " value " +
                 std::to_string(s.setup.wValue));
    writer_.clear();
    ASSERT_EQ(run(s.setup), 1);
    ASSERT_EQ(writer_.records().size(), 1u);
    EXPECT_EQ(writer_.data(0), s.answer ? Bytes{*s.answer} : Bytes{});
  }
}

TEST_F(AudioClassRequestsTest, AFailedReplyWriteIsLoggedAndReportedAsUnanswered) {
  const ControlSetup cases[] = {feature_unit(GET_CUR, kMute, 1), feature_unit(SET_CUR, kVolume, 2), set_interface(2, 1),
                                get_interface(1)};
  writer_.fail_with(31);
  for (const auto& setup : cases) {
    LogCapture log(ZELTO_DBG_ERR);
    EXPECT_EQ(run(setup, {0x00, 0x01}), 0);
    EXPECT_EQ(log.count("Write dev failed"), 1);
  }
}

}  // namespace
