#pragma once
// The interrupt endpoint thread's world for its tests: a fresh soft device (its lists, GRUU
// hand-over and supervision flags), the control link a socket pair whose far end plays the phone, the
// UI trace in a folder of the test's own, and the link thread's side of the hand-over.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "media/media_streams.h"
#include "media/media_streams_control.h"
#include "platform/os/event.h"
#include "softdev/device_events.h"
#include "softdev/device_session.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/interrupt/interrupt_ep.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usbip_records.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/link_peer.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/phone_link_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/usb_records.h"

namespace interrupt_ep_testing {

using namespace zelto::common;
using namespace zelto::softdev;

using Bytes = std::vector<uint8_t>;

// A full 33-byte report from its leading bytes.
inline Bytes report(std::initializer_list<uint8_t> head) {
  Bytes out(head);
  out.resize(sizeof(PendingInterruptRequest{}.report), 0);
  return out;
}

// One interrupt IN reply as the link thread would write it.
struct Reply {
  uint32_t seqnum = 0;
  uint16_t report_ready = 0;
  Bytes report;  // the 33 bytes; meaningful only when report_ready is 1
};

class InterruptEpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELTO_UI_TRACE", (dir_ / "ui.trace").c_str(), 1);
    peer_ = testing_support::attach_test_control_link();
    ASSERT_GE(peer_, 0);
    settings_->NOTIFY_MSG_EN = 1;
    soft_device_->Soft_device_state.store(PAIRED);
    int_complete_ = platform::create_event(platform::ResetMode::Auto, false);
    ASSERT_TRUE(int_complete_);
    events_.int_complete = int_complete_;
  }
  void TearDown() override {
    set_uc_client_probe(nullptr);
    if (peer_ >= 0) close(peer_);
    unsetenv("ZELTO_UI_TRACE");
  }

  // The UC client asks for an input report: the request as the dispatch hands it on.
  void add_interrupt_request() {
    const Bytes rec =
        testing_support::endpoint_record(++seqnum_, kEpInterruptIn, 1, sizeof(PendingInterruptRequest{}.report));
    EXPECT_EQ(process_interrupt_in_requests(session_, refusals_.writer(), make_usb_request(rec)), 0);
    EXPECT_TRUE(refusals_.records().empty()) << "no test here asks past the bound";
  }

  // The link thread's side: takes every handed-over request off the list, oldest first.
  std::vector<Reply> take_handed_over() {
    std::vector<Reply> out;
    while (const auto p = soft_device().interrupt_requests.take_handed_over()) {
      out.push_back({p->header.seqnum, p->report_ready, Bytes(std::begin(p->report), std::end(p->report))});
    }
    return out;
  }

  // The XML documents the phone has received since the last call.
  std::vector<std::string> phone_documents() {
    return testing_support::split_xml_documents(testing_support::read_waiting(peer_));
  }

  std::size_t queued_requests() { return soft_device().hid_requests.size(); }

  PairingSessionScope pairing_session_;
  SoftDeviceScope soft_device_;
  testing_support::TempDir dir_;
  testing_support::RecordingWriter refusals_;
  int peer_ = -1;
  SettingsScope settings_;
  DesktopEventsScope desktop_events_;
  ControlPhoneLinkScope phone_link_;
  uint32_t seqnum_ = 0;
  platform::Event int_complete_;
  // What the session hands the thread.
  DeviceSessionState state_;
  DeviceEvents events_;
  const zelto::common::Run run_{program(), *settings_};
  // The switches of streams of the fixture's own: the interrupt thread switches none.
  zelto::media::MediaStreams streams_;
  zelto::media::MediaStreamsControl media_{streams_};
  const DeviceSession session_{*soft_device_, state_, events_, *phone_link_, media_, run_, shell_events()};
};

}  // namespace interrupt_ep_testing
