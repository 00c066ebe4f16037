#pragma once
// The dispatch with the phone's end of the control link played by the test: a fresh pairing
// session, soft device (paired), media streams and tray for each test, the audio and web flags
// cleared before it, the media socket's marking replaced by a fake that records the traffic type.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_throttle.h"
#include "common/program.h"
#include "common/run.h"
#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/xml/document_splitter.h"
#include "link/xml/link_context.h"
#include "link/xml/xml_dispatch.h"
#include "link/xml/xml_documents.h"
#include "media/playback/qos.h"
#include "platform/os/clock.h"
#include "shell/tray.h"
#include "softdev/device_session_state.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/link_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/media_streams_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"

// Found by the test's comparisons of request lists (argument-dependent lookup: in the record's
// namespace).
namespace zelto::common {
inline bool operator==(const HidRequest& a, const HidRequest& b) {
  return a.type == b.type && a.code == b.code && a.value == b.value;
}
}  // namespace zelto::common

namespace xml_dispatch_test {

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
using namespace zelto::link;

inline const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
inline std::string request(const std::string& body) { return kDecl + "<request>" + body + "</request>\n"; }

// 40 characters each, decoding to 30 octets.
inline const std::string kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB";
inline const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJC";
inline std::string key_doc(const std::string& key) {
  return request("<IppSrtpKey>\nAES_CM_128_HMAC_SHA1_80 inline:" + key + "\n</IppSrtpKey>");
}

inline int qos_result = 1;
inline int qos_type_seen = -1;
inline const MediaStreams* qos_streams_seen = nullptr;
inline int fake_qos(MediaStreams& streams, int type) {
  qos_streams_seen = &streams;
  qos_type_seen = type;
  return qos_result;
}

inline std::vector<HidRequest> take_hid_requests() { return soft_device().hid_requests.take_all(); }

class XmlDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing_support::attach_test_control_link();
    ASSERT_GE(peer_, 0);
    settings_->NOTIFY_MSG_EN = 1;
    // The plugged-in session whose streams the documents look at.
    soft_device().attach_session_state(host_);
    device_->Soft_device_state.store(PAIRED);
    qos_result = 1;
    qos_type_seen = -1;
    qos_streams_seen = nullptr;
    set_xml_dispatch_qos_marker(fake_qos);
  }
  void TearDown() override {
    set_xml_dispatch_qos_marker(nullptr);
    close(peer_);
  }
  std::string peer_bytes() { return testing_support::read_waiting(peer_); }
  // What the test's documents act on: its own program and the objects installed below.
  LinkContext context() {
    return LinkContext{zelto::common::Run{program_, *settings_}, *pairing_session_, *device_, *media_,
                       desktop_events_->events};
  }
  // One document from the phone, with this test's throttles.
  void dispatch(std::string_view document) { dispatch_link_document(context(), document, gates_); }

  PairingSessionScope pairing_session_;
  SoftDeviceScope device_;
  const std::shared_ptr<DeviceSessionState> host_ = std::make_shared<DeviceSessionState>();
  testing_support::LogCapture log_{ZELTO_DBG_DBG};
  int peer_ = -1;
  // The phone's key as the receive side would find it.
  PhoneSrtpKeyView phone_key() { return media_->srtp_keys.phone_srtp_key(); }

  SettingsScope settings_;
  MediaStreamsScope media_;
  DesktopEventsScope desktop_events_;
  Program program_;
  DispatchLineGates gates_;
};

}  // namespace xml_dispatch_test
