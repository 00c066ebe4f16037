// The link loop pass by pass on one thread, over a real bus handle from a test bus node: the wait's
// precedence, the read path and its failure, the shutdown and the termination signal. The whole
// thread on a worker is in link_thread_threaded_test.cpp.
#include "softdev/usbip/link_loop.h"
#include "media/media_streams.h"
#include "media/media_streams_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_throttle.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/fault.h"
#include "shell/app_state.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/session_threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/phone_link_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/test_bus_node.h"
#include "tests/support/usb_records.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::endpoint_record;
using testing_support::LogCapture;
using testing_support::RecordingWriter;
using testing_support::TestBusNode;
using Pass = LinkLoop::Pass;

constexpr int kReplyWaitMs = 2000;

DeviceEvents unnamed_events() {
  auto make = [](platform::ResetMode m) { return platform::create_event(m, false); };
  using platform::ResetMode;
  DeviceEvents ev;
  ev.pb_complete = make(ResetMode::Auto);
  ev.cp_complete = make(ResetMode::Auto);
  ev.int_complete = make(ResetMode::Auto);
  ev.pb_start_stop = make(ResetMode::Manual);
  ev.cp_start_stop = make(ResetMode::Manual);
  return ev;
}

// An interrupt IN request that gets no answer from any handler until its report is ready.
Bytes interrupt_request(uint32_t seqnum) { return endpoint_record(seqnum, kEpInterruptIn, 1, 64); }

class LinkLoopPasses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_); }
  void hand_over_interrupt(uint32_t seqnum) {
    PendingInterruptRequest r;
    r.header.command = kUsbipCmdSubmit;
    r.header.seqnum = seqnum;
    r.header.ep = kEpInterruptIn;
    r.handed_over = true;
    soft_device().interrupt_requests.push_back(r);
  }
  void consume_playback(uint32_t seqnum) {
    process_Isoch_out_requests(session_,
                               make_usb_request(endpoint_record(seqnum, kEpIsochOut, 0, 320, Bytes(320), 10)));
    soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono);
  }
  void wait_capture(uint32_t seqnum) {
    process_Isoch_in_requests(session_, make_usb_request(endpoint_record(seqnum, kEpIsochIn, 1, 32, {}, 10)));
  }
  // Sends one record and runs the pass that reads it; the replies it wrote are taken.
  std::vector<UsbipReplyHeader> run_record(const Bytes& record) {
    std::vector<UsbipReplyHeader> replies;
    if (!node_.send_record(record) || loop_.run_pass() != Pass::Continue) return replies;
    while (node_.reply_waiting()) {
      const auto r = node_.receive_reply(kReplyWaitMs);
      if (!r || r->size() < kUsbipHeaderBytes) break;
      replies.push_back(
          decode_usbip_reply_header(std::span<const uint8_t, kUsbipHeaderBytes>(r->data(), kUsbipHeaderBytes)));
    }
    return replies;
  }
  // The seqnum of the next reply on the bus.
  uint32_t next_reply_seqnum() {
    const auto r = node_.receive_reply(kReplyWaitMs);
    if (!r || r->size() < kUsbipHeaderBytes) return 0;
    return decode_usbip_reply_header(std::span<const uint8_t, kUsbipHeaderBytes>(r->data(), kUsbipHeaderBytes)).seqnum;
  }

  ProgramScope program_;
  PairingSessionScope pairing_session_;
  SoftDeviceScope soft_device_;
  ControlPhoneLinkScope phone_link_;
  TestBusNode node_;
  std::unique_ptr<platform::DeviceHandle> bus_ = node_.open();
  DeviceEvents events_ = unnamed_events();
  const zelto::common::Run run_{program(), settings()};
  DeviceSessionState state_;
  zelto::media::MediaStreams streams_;
  zelto::media::MediaStreamsControl media_{streams_};
  const DeviceSession session_{soft_device(), state_, events_, phone_link(), media_, run_, shell_events()};
  // The link thread's worker stop event.
  platform::Event stop_ = platform::create_event(platform::ResetMode::Manual, false);
  Bytes request_buf_ = Bytes(kDevBufferBytes);
  ReplyWriter writer_{[this](std::span<const uint8_t> r) { return bus_->write_record(r); }};
  LinkLoop loop_{*bus_, session_, stop_, request_buf_, writer_};
};

TEST_F(LinkLoopPasses, OnePassServesTheFirstOfReadIntPbCpShutdown) {
  LogCapture log(ZELTO_DBG_VDBG);
  hand_over_interrupt(21);
  consume_playback(22);
  wait_capture(23);
  stop_->set();
  events_.cp_complete->set();
  events_.pb_complete->set();
  events_.int_complete->set();
  ASSERT_TRUE(node_.send_record(interrupt_request(20)));

  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(log.count("In zelto_soft_device_read"), 1);
  EXPECT_FALSE(node_.reply_waiting());
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 21u) << "interrupt reply first";
  EXPECT_FALSE(node_.reply_waiting()) << "one event per pass";
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 22u) << "then the playback acknowledgement";
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 23u) << "then the capture reply";
  EXPECT_EQ(loop_.run_pass(), Pass::Leave);
  EXPECT_EQ(log.count("Received SoftDevice Shutdown event....."), 1);
  EXPECT_FALSE(node_.reply_waiting());
}

TEST_F(LinkLoopPasses, AWakeUpServesOneNoticeAndOnePendingRequest) {
  consume_playback(1);
  consume_playback(2);
  wait_capture(3);
  wait_capture(4);
  events_.pb_complete->set();
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 1u);
  events_.cp_complete->set();
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 3u);
  EXPECT_FALSE(node_.reply_waiting());
  EXPECT_EQ(soft_device().pb_ring.consumed_notices().size(), 1u);
  EXPECT_EQ(soft_device().cp_ring.waiting_requests().size(), 1u);
}

TEST_F(LinkLoopPasses, ATimeOutServesNothing) {
  hand_over_interrupt(5);
  EXPECT_EQ(loop_.run_pass(0), Pass::Continue);
  EXPECT_FALSE(node_.reply_waiting());
  EXPECT_EQ(soft_device().interrupt_requests.size(), 1u);
}

TEST_F(LinkLoopPasses, ATerminationSignalEndsTheLoopAndTheSession) {
  LogCapture log(ZELTO_DBG_DBG);
  for (bool with_event : {false, true}) {
    SCOPED_TRACE(with_event);
    program().raise_signal_exit();
    pairing_session().link_down.store(0);
    if (with_event) {
      hand_over_interrupt(8);
      events_.int_complete->set();
      // The signal is part of the wait, after the hand-overs: what came with it is served first.
      EXPECT_EQ(loop_.run_pass(0), Pass::Continue);
      EXPECT_EQ(next_reply_seqnum(), 8u) << "the pass's event is served before leaving";
    }
    EXPECT_EQ(loop_.run_pass(0), Pass::Leave);
    EXPECT_EQ(program().signal_exit.load(), 0);
    EXPECT_FALSE(program().signal_exit_event()->is_set()) << "the next session's loop must not see it";
    EXPECT_EQ(pairing_session().link_down.load(), 1);
  }
  EXPECT_EQ(log.count("Zelto term signale received"), 2);
}

TEST_F(LinkLoopPasses, ASignalThatCameWithTheShutdownStillEndsTheSession) {
  LogCapture log(ZELTO_DBG_DBG);
  program().raise_signal_exit();
  stop_->set();
  loop_.run();
  EXPECT_EQ(program().signal_exit.load(), 0);
  EXPECT_EQ(pairing_session().link_down.load(), 1);
  EXPECT_EQ(log.count("Received SoftDevice Shutdown event....."), 1);
  EXPECT_EQ(log.count("Zelto term signale received"), 1);
}

TEST_F(LinkLoopPasses, AReadErrorStopsReadingButTheOtherEventsAreStillServed) {
  LogCapture log(ZELTO_DBG_ERR);
  node_.stop_sending();
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_FALSE(loop_.reading());
  EXPECT_EQ(log.count("soft device read failed: (1167)"), 1);

  // The closed connection stays readable; reading no more, the loop must not spin on it.
  EXPECT_EQ(loop_.run_pass(0), Pass::Continue);
  EXPECT_EQ(log.count("soft device read failed"), 1);

  hand_over_interrupt(30);
  events_.int_complete->set();
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 30u);
  stop_->set();
  EXPECT_EQ(loop_.run_pass(), Pass::Leave);
}

TEST_F(LinkLoopPasses, ARecordShorterThanAHeaderIsSkippedAndReadingGoesOn) {
  LogCapture log(ZELTO_DBG_ERR);
  ASSERT_TRUE(node_.send_record(Bytes(20, 0x01)));
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_TRUE(loop_.reading());
  EXPECT_EQ(log.count("soft device read short record: (20)"), 1);
}

TEST_F(LinkLoopPasses, ARecordLongerThanTheReadBufferIsDroppedAndReadingGoesOn) {
  LogCapture log(ZELTO_DBG_ERR);
  const std::size_t oversized = kDevBufferBytes + kUsbipHeaderBytes + 1;
  const uint32_t audio = static_cast<uint32_t>(oversized - kUsbipHeaderBytes);
  node_.allow_records_of(oversized);
  ASSERT_TRUE(node_.send_record(endpoint_record(50, kEpIsochOut, 0, audio, Bytes(audio, 0x5A), 10)));
  const testing_support::ControlSetup get_status{0x80, USB_REQ_GET_STATUS, 0, 0, 2};
  ASSERT_TRUE(node_.send_record(testing_support::control_record(51, get_status)));

  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_TRUE(loop_.reading());
  EXPECT_EQ(log.count("soft device read dropped a record longer than 1000000 bytes"), 1) << log.text();
  EXPECT_EQ(log.count("(zelto_soft_device_read:"), 1) << log.text();
  // Nothing of the dropped record was taken for a request.
  EXPECT_EQ(soft_device().pb_ring.pb_ring_read(nullptr, 0, kPbReadMono), -1);

  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 51u) << "the next request is read whole and answered";
  EXPECT_FALSE(node_.reply_waiting());
}

// Whatever drives the bus may send records that are no requests of this device, as fast as it
// likes: each is dealt with, the log grows by a bounded amount, and every line has its line end.
TEST_F(LinkLoopPasses, GarbageRecordsGrowTheLogByABoundedAmountInWholeLines) {
  constexpr int kGarbageRecords = 20000;
  constexpr std::size_t kLogBound = 1024 * 1024;
  constexpr std::size_t kMaxGarbageBytes = 160;
  constexpr uint32_t kEndpointsTried = 8;  // the device's four and a few it does not have
  // Program time stands still, far from the real clock's: the whole flood falls into one second.
  testing_support::ManualClockScope program_time(1000);
  LogCapture log(ZELTO_DBG_DBG);
  std::mt19937 random(29);
  std::uniform_int_distribution<uint32_t> word;
  std::uniform_int_distribution<std::size_t> length(kUsbipHeaderBytes, kMaxGarbageBytes);
  for (int i = 0; i < kGarbageRecords; ++i) {
    Bytes record(length(random));
    for (uint8_t& b : record) b = static_cast<uint8_t>(word(random));
    // Half of them pass for submissions to one of the endpoints, to reach the handlers too.
    if (i % 2 == 0) {
      const Bytes looks_valid = endpoint_record(word(random), word(random) % kEndpointsTried, word(random) % 2,
                                                word(random) % kMaxGarbageBytes);
      std::copy(looks_valid.begin(), looks_valid.begin() + 24, record.begin());
    }
    run_record(record);
    ASSERT_TRUE(loop_.reading()) << "record " << i;
  }
  const std::string text = log.text();
  RecordProperty("log_bytes", std::to_string(text.size()));
  EXPECT_LT(text.size(), kLogBound);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (const std::string& line : log.lines()) {
    std::size_t prefixes = 0;
    for (std::size_t at = line.find("]  Norvex"); at != std::string::npos; at = line.find("]  Norvex", at + 1))
      ++prefixes;
    EXPECT_EQ(prefixes, 1u) << "one line per line end: " << line;
  }
  EXPECT_GE(log.count("command not recognized in packet header"), 1);
  EXPECT_GE(log.count("similar lines left out)"), 1) << "what was left out is counted";
}

// A bus host that keeps asking for microphone audio without taking it: the waiting list stays at
// its bound, and every request past it is answered at once as one the device has no room for.
TEST_F(LinkLoopPasses, AFloodOfIsochronousInRequestsKeepsTheListAtItsBound) {
  constexpr uint32_t kFloodRequests = 5000;
  constexpr uint32_t kAudioBytes = 32;
  constexpr uint32_t kPackets = 10;
  LogCapture log(ZELTO_DBG_ERR);
  uint32_t refused = 0;
  for (uint32_t seq = 1; seq <= kFloodRequests; ++seq) {
    const std::vector<UsbipReplyHeader> replies =
        run_record(endpoint_record(seq, kEpIsochIn, 1, kAudioBytes, {}, kPackets));
    if (seq <= kMaxPendingIsochInRequests) {
      ASSERT_TRUE(replies.empty()) << seq << ": within the bound the request waits for its block";
      continue;
    }
    ASSERT_EQ(replies.size(), 1u) << seq;
    EXPECT_EQ(replies[0].seqnum, seq);
    EXPECT_EQ(replies[0].status, kUsbipStatusNoRoom);
    EXPECT_EQ(replies[0].ep, kEpIsochIn);
    EXPECT_EQ(replies[0].actual_length, 0u);
    ++refused;
  }
  EXPECT_EQ(refused, kFloodRequests - kMaxPendingIsochInRequests);
  const auto waiting = soft_device().cp_ring.waiting_requests();
  ASSERT_EQ(waiting.size(), kMaxPendingIsochInRequests);
  EXPECT_EQ(waiting.front().header.seqnum, 1u) << "the requests within the bound keep their places";
  EXPECT_LE(log.count("refused: 64 requests wait already"), static_cast<int>(kOutsideInputMaxPerSecond) * 60);

  // A capture period answers the oldest; then there is room for one more.
  events_.cp_complete->set();
  EXPECT_EQ(loop_.run_pass(), Pass::Continue);
  EXPECT_EQ(next_reply_seqnum(), 1u);
  EXPECT_TRUE(run_record(endpoint_record(kFloodRequests + 1, kEpIsochIn, 1, kAudioBytes, {}, kPackets)).empty());
  EXPECT_EQ(soft_device().cp_ring.waiting_requests().size(), kMaxPendingIsochInRequests);
}

TEST_F(LinkLoopPasses, AFailedWaitLeavesTheLoop) {
  DeviceEvents broken = events_;
  broken.cp_complete.reset();  // an invalid handle in the wait
  const DeviceSession with_broken{soft_device(), state_, broken, phone_link(), media_, run_, shell_events()};
  LinkLoop loop(*bus_, with_broken, stop_, request_buf_, writer_);
  EXPECT_EQ(loop.run_pass(0), Pass::Leave);
}

}  // namespace
