#pragma once
// The HID interface's control requests for their tests: a fresh soft device (its lists, GRUU
// hand-over and flags), tray and session for each test, the control link a socket pair whose far
// end plays the phone, and helpers that build the reports the UC client's host sends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "platform/ui/message_queue.h"
#include "shell/dialogs/dialog_common.h"
#include "shell/menu_ids.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "shell/window.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/hid/hid_report_descriptor.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/link_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/phone_link_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/usb_records.h"

namespace hid_requests_testing {

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

// bmRequestType of the requests the UC client's host sends to the HID interface.
inline constexpr uint8_t kClassOut = 0x21;
inline constexpr uint8_t kClassIn = 0xA1;
inline constexpr uint8_t kStandardIn = 0x81;
inline constexpr uint8_t kStandardOut = 0x01;
inline constexpr uint16_t kHidIndex = 3;

inline std::vector<HidRequest> take_hid_requests() { return soft_device().hid_requests.take_all(); }

inline GruuHandover gruu_snapshot() { return soft_device().hid_requests.gruu_snapshot(); }

inline void hold_gruu(const char* text) {
  GruuHandover held;
  std::strcpy(held.gruu, text);
  held.gruu_valid = 1;
  held.gruu_send_status = SENT;
  soft_device().hid_requests.set_gruu_handover(held);
}

struct TraySnapshot {
  int icon;
  std::string tip, balloon;
};
inline TraySnapshot tray_snapshot(const Tray& tray) {
  const NotifyIconData nid = tray.record();
  return {nid.hIcon, nid.szTip, nid.szInfo};
}

// A vendor output report: report id, framing byte, then the rest (zero-filled to 33 bytes).
inline Bytes vendor_report(uint8_t framing, const Bytes& rest = {}) {
  // Filled in place rather than grown: GCC 12 warns falsely about a grown two-byte vector once
  // this is inlined.
  constexpr std::size_t kHeadBytes = 2;
  Bytes b(kHidOutReportBytes, 0);
  b[0] = HID_RPT_VENDOR_OUT;
  b[1] = framing;
  std::copy_n(rest.begin(), std::min(rest.size(), b.size() - kHeadBytes), b.begin() + kHeadBytes);
  return b;
}
inline Bytes heartbeat_report() { return vendor_report(VENDOR_CHUNK_ONLY | VENDOR_OUT_HEARTBEAT, {0x00, 0x00}); }

inline std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class HidRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing_support::attach_test_control_link();
    ASSERT_GE(peer_, 0);
    settings_->PLAYBACK_MODE_EN = 1;
    settings_->NOTIFY_MSG_EN = 1;
    soft_device().Soft_device_state.store(ENUMERATING);
    pairing_session().pair_mode.store(PAIR_MODE_AUTO);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }

  int request(const ControlSetup& setup, const Bytes& data = {}) {
    const Bytes record = testing_support::control_record(++seqnum_, setup, data);
    return process_hid_class_specific_requests(plug_, writer_.writer(), make_usb_request(record));
  }
  int set_report(const Bytes& report) {
    return request({kClassOut, HID_REQ_SET_REPORT, static_cast<uint16_t>(0x0200 | report.at(0)), kHidIndex,
                    static_cast<uint16_t>(report.size())},
                   report);
  }

  // The bodies of the documents sent to the phone since the last call (framing lines removed).
  std::vector<std::string> sent_bodies() {
    std::vector<std::string> bodies;
    for (const std::string& doc : sent_documents()) {
      const std::size_t start = doc.find('\n', doc.find('\n') + 1) + 1;
      const std::size_t end = doc.rfind("</", doc.size() - 1);
      bodies.push_back(doc.substr(start, end - start));
    }
    return bodies;
  }
  std::vector<std::string> sent_documents() {
    return testing_support::split_xml_documents(testing_support::read_waiting(peer_));
  }

  PairingSessionScope pairing_session_;
  SoftDeviceScope soft_device_;
  RecordingWriter writer_;
  LogCapture log_{ZELTO_DBG_PACKET};
  int peer_ = -1;
  uint32_t seqnum_ = 0;
  ProgramScope program_;
  SettingsScope settings_;
  DesktopEventsScope desktop_events_;
  ControlPhoneLinkScope phone_link_;
  // The plug-in the handlers run in, made after the scopes it reads; fresh for each test.
  testing_support::InstalledDeviceSession plug_;
};

}  // namespace hid_requests_testing
