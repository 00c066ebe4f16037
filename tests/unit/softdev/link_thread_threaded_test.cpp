// The link thread on a worker against a test bus node: its set-up, the hand-over events, the
// driver going away, the termination signal and the shutdown. Waits are bounded waits for
// replies and for the thread's end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "media/media_streams.h"
#include "media/media_streams_control.h"
#include "media/reroute/reroute_threads.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "shell/app_state.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/device/interface_alternates.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/session_threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/phone_link_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/test_bus_node.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace {

using Bytes = std::vector<uint8_t>;
using platform::ResetMode;
using testing_support::control_record;
using testing_support::endpoint_record;
using testing_support::LogCapture;
using testing_support::TestBusNode;

constexpr int kReplyWaitMs = 2000;
constexpr platform::Dword kThreadEndMs = 5000;
// Hand-overs made before the thread's set-up are discarded by it: the first one is repeated until
// the loop answers it.
constexpr int kFirstHandOverTries = 100;
constexpr int kFirstHandOverWaitMs = 50;

// Gives a default-constructed header when there is no reply or it is shorter than
// kUsbipHeaderBytes, so a missing or cut-off reply is compared as a header instead of being
// decoded past its end.
UsbipReplyHeader header_of(const std::optional<Bytes>& r) {
  if (!r || r->size() < kUsbipHeaderBytes) return UsbipReplyHeader{};
  return decode_usbip_reply_header(std::span<const uint8_t, kUsbipHeaderBytes>(r->data(), kUsbipHeaderBytes));
}

// A missing reply reads as the seqnum of a default header.
uint32_t seqnum_of(const std::optional<Bytes>& r) { return header_of(r).seqnum; }

// GET_DESCRIPTOR(device), the first request a host sends.
Bytes get_device_descriptor(uint32_t seqnum) {
  // 0x80 is a device-to-host standard request to the device, the descriptor type sits in the high
  // byte of wValue, and wLength 18 is what the serving test expects back as the reply's actual
  // length.
  return control_record(seqnum, {0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18});
}

// Queues an interrupt-IN submit as if the session had already handed it over; the thread replies
// to it only after int_complete_ is set, as the serving tests show.
void hand_over_interrupt(uint32_t seqnum) {
  PendingInterruptRequest r;
  r.header.command = kUsbipCmdSubmit;
  r.header.seqnum = seqnum;
  r.header.ep = kEpInterruptIn;
  r.handed_over = true;
  soft_device().interrupt_requests.push_back(r);
}

// strncpy copies at most kGruuBytes - 1 characters and pads the rest with zeros. The counter,
// offset and status are set to values a fresh set-up would not choose, so the set-up test can tell
// which fields the thread rewrites and which it leaves.
void set_gruu(const char* text) {
  GruuHandover held;
  std::strncpy(held.gruu, text, kGruuBytes - 1);
  held.report_count = 0;
  held.gruu_send_offset = 9;
  held.gruu_send_status = SENT;
  soft_device().hid_requests.set_gruu_handover(held);
}

class LinkThread : public ::testing::Test {
 protected:
  // Each test starts with a bus, all three completion events, and no GRUU held from an earlier
  // test.
  void SetUp() override {
    ASSERT_TRUE(bus_);
    for (const auto& e : {pb_complete_, cp_complete_, int_complete_}) ASSERT_TRUE(e);
    set_gruu("");
  }
  // soft_device() is shared by every test, so the worker is stopped first and the rings and the
  // interrupt list are reset after it. A test that already closed and reset worker_ skips the
  // stop.
  void TearDown() override {
    if (worker_) {
      worker_->request_stop();
      worker_->wait_done(kThreadEndMs);
      worker_->close(kThreadEndMs);
    }
    reset_audio_rings(soft_device());
    soft_device().interrupt_requests.clear();
  }
  void start() {
    platform::DeviceHandle* bus = bus_.get();
    // The bus pointer is captured by value and session_ through this, so the fixture must outlive
    // the worker; TearDown ends the worker before the members go.
    worker_ = platform::start_worker("link-test", [this, bus] { zelto_th_link_soft_device(bus, session_); });
    ASSERT_TRUE(worker_);
  }
  // Returns once the loop runs: the first interrupt hand-over it answers.
  void wait_until_serving() {
    // The thread's set-up empties the interrupt list, so a request queued too early is lost. It is
    // queued again whenever the list is empty, and each try signals int_complete_ and waits 50 ms.
    // A reply with seqnum 1 proves the loop is past set-up; 100 tries give it about 5 s.
    for (int i = 0; i < kFirstHandOverTries; ++i) {
      if (soft_device().interrupt_requests.empty()) {
        PendingInterruptRequest r;
        r.header.seqnum = 1;
        r.handed_over = true;
        soft_device().interrupt_requests.push_back(r);
      }
      int_complete_->set();
      if (seqnum_of(node_.receive_reply(kFirstHandOverWaitMs)) == 1) return;
    }
    FAIL() << "the link loop never answered";
  }
  // True only if the worker finished within kThreadEndMs.
  bool ends() { return worker_->wait_done(kThreadEndMs); }

  ProgramScope program_;
  PairingSessionScope pairing_session_;
  ControlPhoneLinkScope phone_link_;
  TestBusNode node_;
  // node_ is declared above bus_, so it exists when bus_ is opened from it.
  std::unique_ptr<platform::DeviceHandle> bus_ = node_.open();
  // What the session hands the thread.
  platform::Event pb_complete_ = platform::create_event(ResetMode::Auto, false);
  platform::Event cp_complete_ = platform::create_event(ResetMode::Auto, false);
  platform::Event int_complete_ = platform::create_event(ResetMode::Auto, false);
  // The three completion events are the same objects the test sets, so a set() here wakes the
  // thread. The start/stop events are manual-reset and are never set by these tests.
  DeviceEvents events_ = [this] {
    DeviceEvents ev;
    ev.pb_complete = pb_complete_;
    ev.cp_complete = cp_complete_;
    ev.int_complete = int_complete_;
    ev.pb_start_stop = platform::create_event(ResetMode::Manual, false);
    ev.cp_start_stop = platform::create_event(ResetMode::Manual, false);
    return ev;
  }();
  const zelto::common::Run run_{program(), settings()};
  DeviceSessionState state_;
  zelto::media::MediaStreams streams_;
  zelto::media::MediaStreamsControl media_{streams_};
  // Built from members declared above it. Members initialize in declaration order, so moving
  // session_ or its inputs below it would hand it members that are not yet constructed.
  const DeviceSession session_{soft_device(), state_, events_, phone_link(), media_, run_, shell_events()};
  platform::WorkerHandle worker_;
};

TEST_F(LinkThread, SetUpStartsTheSessionFromACleanSlate) {
  struct Case {
    const char* gruu;
    GruuHandover expected;  // the fields the set-up decides
  };
  GruuHandover with_gruu;
  with_gruu.to_send = 11;
  with_gruu.gruu_valid = 1;
  with_gruu.report_count = 0;  // left as they were
  with_gruu.gruu_send_offset = 9;
  with_gruu.gruu_send_status = SENT;
  GruuHandover without;
  without.to_send = 0;
  without.gruu_valid = 0;
  without.report_count = kGruuNoDeliveryReportCount;
  without.gruu_send_offset = 0;
  without.gruu_send_status = NOT_SENT;
  for (const Case& c : {Case{"sip:a@b.cd", with_gruu}, Case{"", without}}) {
    SCOPED_TRACE(c.gruu);
    // What a previous session may have left behind.
    set_gruu(c.gruu);
    if (*c.gruu != '\0') {
      GruuHandover held = soft_device().hid_requests.gruu_snapshot();
      held.to_send = 0;
      held.gruu[10] = '0';  // 11 characters
      soft_device().hid_requests.set_gruu_handover(held);
    }
    // Leftovers for the set-up to clear: a pending interrupt, a playback request, a waiting
    // capture request, alternate setting 1 on interface 1, and one 8-byte capture write.
    hand_over_interrupt(99);
    process_Isoch_out_requests(session_, make_usb_request(endpoint_record(1, kEpIsochOut, 0, 32, Bytes(32))));
    process_Isoch_in_requests(session_, make_usb_request(endpoint_record(2, kEpIsochIn, 1, 32)));
    state_.interface_alternate[1].store(1);
    soft_device().cp_ring.cp_ring_write(Bytes(8).data(), 8, 1);
    const int16_t cp_index = soft_device().cp_ring.indexes().write_index;

    LogCapture log(ZELTO_DBG_DBG);
    start();
    // The stop is requested before the loop runs, yet every set-up step and the shutdown lines
    // below still happen.
    worker_->request_stop();  // the loop leaves on its first pass
    ASSERT_TRUE(ends());
    worker_->close(kThreadEndMs);
    worker_.reset();

    EXPECT_TRUE(soft_device().interrupt_requests.empty());
    EXPECT_TRUE(soft_device().pb_ring.consumed_notices().empty());
    EXPECT_TRUE(soft_device().cp_ring.waiting_requests().empty());
    EXPECT_EQ(soft_device().pb_ring.indexes().write_index, 0);
    EXPECT_EQ(soft_device().pb_ring.slot(0).in_use, 0);
    // The slot just written, one before the write index, must be emptied, while the write index
    // itself keeps its value.
    EXPECT_EQ(soft_device().cp_ring.slot(static_cast<std::size_t>(cp_index - 1) % kRingSlots).full, 0);
    EXPECT_EQ(soft_device().cp_ring.indexes().write_index, cp_index) << "the capture indexes run on";
    EXPECT_EQ(state_.interface_alternate[1].load(), 0);
    {
      const GruuHandover held = soft_device().hid_requests.gruu_snapshot();
      EXPECT_EQ(held.to_send, c.expected.to_send);
      EXPECT_EQ(held.gruu_valid, c.expected.gruu_valid);
      EXPECT_EQ(held.report_count, c.expected.report_count);
      EXPECT_EQ(held.gruu_send_offset, c.expected.gruu_send_offset);
      EXPECT_EQ(held.gruu_send_status, c.expected.gruu_send_status);
    }
    EXPECT_EQ(log.count("attach_soft_device thread started"), 1);
    EXPECT_EQ(
        log.count(std::string("Softdevice thread: Recevied gruu: ") + (*c.gruu ? "sip:a@b.cd0 len 11" : " len 0")), 1);
    EXPECT_EQ(log.count(*c.gruu ? "Valid Gruu" : "Not valid gruu"), 1);
    EXPECT_EQ(log.count("GRUU_SEND_STATUS NOT_SENT"), *c.gruu ? 0 : 1);
    EXPECT_EQ(log.count("Received SoftDevice Shutdown event....."), 1);
    EXPECT_EQ(log.count("zelto_read_device_data_and_process: exited"), 1);
    EXPECT_EQ(log.count("softdevice thread exit ....."), 1);
  }
}

TEST_F(LinkThread, ServesEveryHandOverOnItsEvent) {
  start();
  wait_until_serving();

  // Both requests wait on one auto-reset event, yet a single set() serves both, in queue order.
  hand_over_interrupt(10);
  hand_over_interrupt(11);
  int_complete_->set();
  EXPECT_EQ(seqnum_of(node_.receive_reply(kReplyWaitMs)), 10u);
  EXPECT_EQ(seqnum_of(node_.receive_reply(kReplyWaitMs)), 11u);

  process_Isoch_out_requests(session_, make_usb_request(endpoint_record(12, kEpIsochOut, 0, 960, Bytes(960), 10)));
  // Plays the part of a render period consuming the stored samples; the acknowledgement comes only
  // after that and pb_complete_.
  ASSERT_EQ(soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono), 0);
  pb_complete_->set();
  const auto ack = node_.receive_reply(kReplyWaitMs);
  EXPECT_EQ(seqnum_of(ack), 12u);
  // 208 bytes carry no sample data. The IN reply below is 528 bytes, which is 320 more: the 320
  // bytes it asked for.
  EXPECT_EQ(ack ? ack->size() : 0u, 208u);

  process_Isoch_in_requests(session_, make_usb_request(endpoint_record(13, kEpIsochIn, 1, 320, {}, 10)));
  cp_complete_->set();
  const auto in = node_.receive_reply(kReplyWaitMs);
  EXPECT_EQ(seqnum_of(in), 13u);
  EXPECT_EQ(in ? in->size() : 0u, 528u);

  worker_->request_stop();
  EXPECT_TRUE(ends());
}

TEST_F(LinkThread, RequestsFromTheBusAreRunAndAnswered) {
  start();
  wait_until_serving();

  ASSERT_TRUE(node_.send_record(get_device_descriptor(50)));
  const auto descriptor = node_.receive_reply(kReplyWaitMs);
  EXPECT_EQ(header_of(descriptor), (UsbipReplyHeader{3, 50, 0, 0, 0, 0, 18, 0, 0, 0}));
  EXPECT_EQ(descriptor ? descriptor->size() : 0u, 66u);

  // An endpoint the device does not have is stalled, and the next request is still answered.
  ASSERT_TRUE(node_.send_record(endpoint_record(51, 5, 0, 0)));
  EXPECT_EQ(header_of(node_.receive_reply(kReplyWaitMs)).status, kUsbipStatusStall);
  ASSERT_TRUE(node_.send_record(get_device_descriptor(52)));
  EXPECT_EQ(seqnum_of(node_.receive_reply(kReplyWaitMs)), 52u);

  // Isochronous OUT: stored from the bus, acknowledged once a render period consumed it.
  ASSERT_TRUE(node_.send_record(endpoint_record(53, kEpIsochOut, 0, 960, Bytes(960, 0x11), 10)));
  ASSERT_TRUE(node_.send_record(endpoint_record(54, kEpIsochIn, 1, 320, {}, 10)));
  // The IN request is in the list once the loop has read it: until then CP_COMPLETE finds none.
  for (int i = 0; i < kFirstHandOverTries; ++i) {
    if (soft_device().cp_ring.isoch_in_request_waiting()) break;
    EXPECT_FALSE(node_.receive_reply(kFirstHandOverWaitMs)) << "neither request is answered before its event";
  }
  ASSERT_EQ(soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono), 0);
  pb_complete_->set();
  const auto ack = node_.receive_reply(kReplyWaitMs);
  EXPECT_EQ(header_of(ack), (UsbipReplyHeader{3, 53, 0, 0, 1, 0, 0, 0, 10, 0}));
  EXPECT_EQ(ack ? ack->size() : 0u, 208u);
  cp_complete_->set();
  const auto in = node_.receive_reply(kReplyWaitMs);
  EXPECT_EQ(header_of(in), (UsbipReplyHeader{3, 54, 0, 1, 2, 0, 320, 0, 10, 0}));
  EXPECT_EQ(in ? in->size() : 0u, 528u);
}

TEST_F(LinkThread, ATerminationSignalEndsTheThreadAndTheSession) {
  LogCapture log(ZELTO_DBG_DBG);
  start();
  wait_until_serving();
  // The thread must set link_down, consume the signal by clearing both the flag and its event, and
  // end.
  program().raise_signal_exit();
  ASSERT_TRUE(ends());
  EXPECT_EQ(pairing_session().link_down.load(), 1);
  EXPECT_EQ(program().signal_exit.load(), 0);
  EXPECT_FALSE(program().signal_exit_event()->is_set());
  EXPECT_EQ(log.count("Zelto term signale received"), 1);
}

TEST_F(LinkThread, AfterTheDriverStopsSendingHandOversAreStillServed) {
  LogCapture log(ZELTO_DBG_ERR);
  start();
  wait_until_serving();
  // From here the node's reads fail and the thread logs one read error, but hand-overs are still
  // answered.
  node_.stop_sending();
  hand_over_interrupt(40);
  int_complete_->set();
  EXPECT_EQ(seqnum_of(node_.receive_reply(kReplyWaitMs)), 40u);
  worker_->request_stop();
  ASSERT_TRUE(ends());
  EXPECT_EQ(log.count("soft device read failed: (1167)"), 1);
}

}  // namespace
