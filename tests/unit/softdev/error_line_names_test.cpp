// Every error line of the soft device names the operation that reports it (the request handler or
// the link loop the line belongs to), never a helper inside it: a reader of the log finds the
// operation by the name. Each case provokes one line and checks the name of every error line the
// case wrote.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/audio/pc_srtp_key.h"
#include "softdev/device/descriptors.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/link_serve.h"
#include "softdev/usbip/request_handlers.h"
#include "tests/support/installed_device_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using testing_support::Bytes;
using testing_support::ControlSetup;
using testing_support::LogCapture;
using testing_support::RecordingWriter;

constexpr const char* kDevData = "process_dev_data";
constexpr const char* kStandard = "process_standard_device_requests";
constexpr const char* kAudioClass = "process_audio_class_specific_requests";
constexpr const char* kLoop = "zelto_read_device_data_and_process";

// The system error the failing writer reports (ERROR_GEN_FAILURE).
constexpr platform::Dword kWriteError = 31;

constexpr uint8_t kDeviceIn = 0x80;
constexpr uint8_t kDeviceOut = 0x00;
constexpr uint8_t kClassInterfaceOut = 0x21;
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kUacSetCur = 0x01;
constexpr uint8_t kUacGetCur = 0x81;
constexpr uint16_t kMuteSelector = 1 << 8;
constexpr uint16_t kBassSelector = 3 << 8;
constexpr uint16_t kFeatureUnit = 2 << 8;
constexpr uint8_t kUnknownDescriptorType = 0x0F;

int failing_source(uint8_t*, std::size_t) { return 9; }

class ErrorLineNames : public ::testing::Test {
 public:
  // Runs a request through the dispatch with the writer failing or not.
  void dispatch(uint32_t seqnum, const ControlSetup& setup, bool fail, const Bytes& data = {}) {
    rec_.fail_with(fail ? kWriteError : 0);
    process_dev_data(plug_, rec_.writer(), testing_support::control_record(seqnum, setup, data));
  }
  // A sequence position: the next request is compared with `last`.
  void after(uint32_t last) {
    soft_device().first_req_seen = 1;
    plug_.state.last_seqnum = last;
  }
  // One consumed playback slot whose notice waits for the link loop.
  void consumed_playback_slot() {
    process_Isoch_out_requests(plug_,
                               make_usb_request(testing_support::endpoint_record(1, kEpIsochOut, 0, 32, Bytes(32))));
    soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono);
  }

  SoftDeviceScope soft_device_;
  RecordingWriter rec_;
  testing_support::InstalledDeviceSession plug_;
};

TEST_F(ErrorLineNames, EveryLineNamesItsOperation) {
  struct Case {
    const char* text;      // the line's text (after the name and line number)
    const char* function;  // the name it carries
    std::function<void(ErrorLineNames&)> provoke;
  };
  // A control request sequenced right after the last one, so that only the provoked line shows.
  auto request = [](const ControlSetup& setup, bool fail, const Bytes& data = {}) {
    return [setup, fail, data](ErrorLineNames& t) {
      t.after(1);
      t.dispatch(2, setup, fail, data);
    };
  };
  const Case cases[] = {
      // The sequence checks of the dispatch.
      {"recvd old packet old 50 recv 10", kDevData,
       [](ErrorLineNames& t) {
         t.after(50);
         t.dispatch(10, {kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, false);
       }},
      {"req missing old 10 recvd 20", kDevData,
       [](ErrorLineNames& t) {
         t.after(10);
         t.dispatch(20, {kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, false);
       }},
      {"It can't be: May be first packet", kDevData,
       [](ErrorLineNames& t) {
         t.after(30);
         t.dispatch(30, {kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, false);
       }},

      // Standard device requests.
      {"Write dev failed 31", kStandard, request({kDeviceIn, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18}, true)},
      {"Write dev failed", kStandard, request({kDeviceIn, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 255}, true)},
      {"Write dev failed", kStandard,
       request({kDeviceIn, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8 | 5, 0x0409, 255}, true)},
      {"Have to HANDLE THIS STRING DESCRIPTOR REQUEST", kStandard,
       request({kDeviceIn, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8 | 2, 0x0409, 255}, false)},
      {"Not supported standard descrptor Request", kStandard,
       request({kDeviceIn, USB_REQ_GET_DESCRIPTOR, kUnknownDescriptorType << 8, 0, 64}, false)},
      {"Write dev failed", kStandard, request({kDeviceIn, USB_REQ_GET_CONFIGURATION, 0, 0, 1}, true)},
      {"Write dev failed", kStandard, request({kDeviceOut, USB_REQ_SET_CONFIGURATION, 1, 0, 0}, true)},
      {"Need to Handle standard device request", kStandard, request({kDeviceOut, USB_REQ_SET_FEATURE, 1, 0, 0}, false)},

      // Audio class requests.
      {"Write dev failed", kAudioClass,
       request({kClassInterfaceOut, kUacSetCur, kMuteSelector, kFeatureUnit, 1}, true, {1})},
      {"Write dev failed", kAudioClass,
       request({kClassInterfaceIn, kUacGetCur, kMuteSelector, kFeatureUnit, 1}, true, {})},
      {"Request Falls under other Category ", kAudioClass,
       request({kClassInterfaceOut, kUacSetCur, kBassSelector, kFeatureUnit, 1}, false, {1})},
      // The key of a speaker start is made inside the audio class handler.
      {"srtp key generation failed with error code 9", kAudioClass,
       [](ErrorLineNames&) {
         PcSrtpKey key;
         PcSrtpKeyText text;
         make_pc_srtp_key(failing_source, key, text);
       }},

      // The replies the link loop writes for the other threads.
      {"Write Failed 0 :31", kLoop,
       [](ErrorLineNames& t) {
         PendingInterruptRequest r;
         r.header.seqnum = 7;
         r.handed_over = true;
         soft_device().interrupt_requests.push_back(r);
         t.rec_.fail_with(kWriteError);
         serve_int_complete(soft_device(), t.rec_.writer());
       }},
      {"Write dev failed", kLoop,
       [](ErrorLineNames& t) {
         t.consumed_playback_slot();
         t.rec_.fail_with(kWriteError);
         serve_pb_complete(soft_device(), t.rec_.writer());
       }},
      {"Not Sending Ack to the consumed render packets..", kLoop,
       [](ErrorLineNames& t) {
         t.consumed_playback_slot();
         soft_device().stop_pb_ack = 1;
         serve_pb_complete(soft_device(), t.rec_.writer());
       }},
      {"Write dev failed", kLoop,
       [](ErrorLineNames& t) {
         process_Isoch_in_requests(testing_support::InstalledDeviceSession(),
                                   make_usb_request(testing_support::endpoint_record(3, kEpIsochIn, 1, 32)));
         t.rec_.fail_with(kWriteError);
         serve_cp_complete(soft_device(), t.rec_.writer());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from " + c.function);
    rec_.fail_with(0);
    soft_device().stop_pb_ack = 0;
    LogCapture log(ZELTO_DBG_ERR);
    c.provoke(*this);

    const std::string named = std::string("(") + c.function + ":";
    int provoked = 0;
    for (const auto& line : log.lines()) {
      if (line.find("ERR: ") == std::string::npos) continue;
      EXPECT_NE(line.find(named), std::string::npos) << line;
      if (line.find(c.text) != std::string::npos) ++provoked;
    }
    EXPECT_GE(provoked, 1) << log.text();
  }
}

}  // namespace
