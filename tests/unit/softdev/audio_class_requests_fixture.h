#pragma once
// The audio interfaces' control requests for their tests: a fresh soft device, the stream flags
// reset, the start/stop gates attached to the device, the control link a socket pair whose far end
// plays the phone, and the setup packets the host sends to the feature unit and the streaming
// interfaces.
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
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/xml/xml_documents.h"
#include "link/xml/xml_requests.h"
#include "platform/os/event.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/audio/pc_srtp_key.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/device_events.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/link_replies.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/link_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_streams_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/phone_link_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/usb_records.h"

namespace audio_class_testing {

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
using namespace zelto::link;

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// Setup packets as the host sends them.
inline constexpr uint8_t kClassInterfaceOut = 0x21;
inline constexpr uint8_t kClassInterfaceIn = 0xA1;
inline constexpr uint8_t kStandardInterfaceOut = 0x01;
inline constexpr uint8_t kStandardInterfaceIn = 0x81;
inline constexpr uint8_t SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84;
inline constexpr uint8_t kMute = 1, kVolume = 2, kBass = 3;
inline constexpr uint8_t kFeatureUnit = 2;

inline ControlSetup feature_unit(uint8_t bRequest, uint8_t selector, uint16_t wLength) {
  const bool in = (bRequest & 0x80) != 0;
  return {in ? kClassInterfaceIn : kClassInterfaceOut, bRequest, static_cast<uint16_t>(selector << 8),
          static_cast<uint16_t>(kFeatureUnit << 8), wLength};
}
inline ControlSetup set_interface(uint8_t interface, uint8_t alternate) {
  return {kStandardInterfaceOut, USB_REQ_SET_INTERFACE, alternate, interface, 0};
}
inline ControlSetup get_interface(uint8_t interface) {
  return {kStandardInterfaceIn, USB_REQ_GET_INTERFACE, 0, interface, 1};
}

// A value no handler writes, so that "left alone" shows.
inline constexpr int kUntouched = 5;
inline constexpr int64_t kUntouchedDrift = 1234;
inline constexpr int32_t kUntouchedEmptyCount = 7;
inline constexpr uint8_t kUntouchedKeyOctet = 0xA5;

class AudioClassRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing_support::attach_test_control_link();
    ASSERT_GE(peer_, 0);
    // The session hands the plugged-in device its gates.
    pb_gate_ = platform::create_event(platform::ResetMode::Manual, false);
    cp_gate_ = platform::create_event(platform::ResetMode::Manual, false);
    ASSERT_TRUE(pb_gate_ && cp_gate_);
    events_.pb_start_stop = pb_gate_;
    events_.cp_start_stop = cp_gate_;
    soft_device().attach_events(&events_);
  }
  void TearDown() override {
    close(peer_);
    set_srtp_random_source(nullptr);
  }

  int run(const ControlSetup& setup, const Bytes& data = {}) {
    record_ = testing_support::control_record(++seqnum_, setup, data);
    return process_audio_class_specific_requests(plug_, writer_.writer(), make_usb_request(record_));
  }

  // The documents the phone received since the last call, each whole.
  std::vector<std::string> sent_documents() {
    return testing_support::split_xml_documents(testing_support::read_waiting(peer_));
  }

  void preset_stream_state() {
    plug_.state.spk_active.store(kUntouched);
    plug_.state.mic_active.store(kUntouched);
    plug_.state.first_render_pk.store(kUntouched);
    media_->rtp_new_stream.store(kUntouched);
    media_->pb_session_ok.store(kUntouched);
    media_->mic_session_ok.store(kUntouched);
    media_->ipp_srtp_key_received.store(kUntouched);
    media_->cp_timer_drift_us.store(kUntouchedDrift);
    soft_device().pb_rb_empty_log_count.store(kUntouchedEmptyCount);
    uint8_t untouched[kSrtpKeyOctets + 1];
    std::memset(untouched, kUntouchedKeyOctet, sizeof untouched);
    media_->srtp_keys.set_pc_app_srtp_key(untouched);
  }
  bool key_untouched() {
    const PcAppSrtpKey key = media_->srtp_keys.pc_app_srtp_key_copy();
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == kUntouchedKeyOctet; });
  }
  // The key the outgoing stream will use.
  PcAppSrtpKey pc_app_srtp_key() { return media_->srtp_keys.pc_app_srtp_key_copy(); }

  SoftDeviceScope soft_device_;
  PairingSessionScope pairing_session_;
  RecordingWriter writer_;
  Bytes record_;
  uint32_t seqnum_ = 100;
  int peer_ = -1;
  SettingsScope settings_;
  ControlPhoneLinkScope phone_link_;
  MediaStreamsScope media_;
  platform::Event pb_gate_;
  platform::Event cp_gate_;
  DeviceEvents events_;
  // The plug-in the handlers run in, made after the scopes it reads; fresh for each test.
  testing_support::InstalledDeviceSession plug_;
};

}  // namespace audio_class_testing
