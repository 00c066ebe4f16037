#include "link/xml/link_reception.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include <mutex>
#include <string>

#include "common/log.h"
#include "common/log_throttle.h"
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/shared_lists.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/xml/link_context.h"
#include "media/media_streams.h"
#include "platform/os/clock.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_shell_events.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace {

const std::string kAnswer = "<?xml version=\"1.0\"?>\n<request><AnswerCall></AnswerCall></request>\n";
const std::string kUnpaired = "<?xml version=\"1.0\"?>\n<request><Status>UnPaired</Status></request>\n";
constexpr int32_t kStaleAge = 30;

// The phone's end of the control link; the session's end is attached to ctl_socket of the test's
// own pairing session, beside its own soft device and media streams. Everything the phone sends is written before the
// loop runs, so the loop never waits for a real peer.
class LinkReceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pairing_.ctl_socket.attach(pair[0]);
    phone_ = pair[1];
    pairing_.choose_link(LINK_TCP);
    age_.store(kStaleAge);
  }
  void TearDown() override {
    if (phone_ >= 0) close(phone_);
  }
  // Sends `bytes` as one segment (a stream socketpair keeps separate writes separate only when the
  // reader has taken each before the next; the loop below is not running yet, so one write is one
  // read only when it is the only one).
  void phone_sends(const std::string& bytes) {
    ASSERT_EQ(send(phone_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void phone_closes() { shutdown(phone_, SHUT_WR); }

  std::size_t queued_answers() {
    std::size_t n = 0;
    for (const HidRequest& r : device_.hid_requests.take_all()) n += r.type == answer_call ? 1 : 0;
    return n;
  }
  void run_reception() {
    run_control_link_reception(
        LinkContext{zelto::common::Run{program_, settings_}, pairing_, device_, streams_, shell_events_}, age_);
  }

  Program program_;
  Settings settings_;
  PairingSession pairing_;
  SoftDevice device_;
  zelto::media::MediaStreams streams_;
  testing_support::NoShellEvents shell_events_;
  // The session's count of the phone's silence.
  std::atomic<int32_t> age_{0};
  testing_support::LogCapture log_{ZELTO_DBG_DBG};
  int phone_ = -1;
};

TEST_F(LinkReceptionTest, OneByteReadIsTheKeepAlive) {
  phone_sends(std::string(1, 'k'));
  phone_closes();
  run_reception();
  EXPECT_EQ(age_.load(), 0);
  EXPECT_EQ(log_.count("Keepalive pkt received from IPP"), 1);
  EXPECT_EQ(log_.count("Socket closed gracefully"), 1);
  EXPECT_EQ(pairing_.link_down.load(), 1);
}

// Every zero byte is a keep-alive; a flood of them keeps the phone's silence count at 0 but
// writes only a few lines a second, the later ones with the count of those left out.
TEST_F(LinkReceptionTest, FloodOfKeepAlivesWritesABoundedNumberOfLines) {
  platform::ManualClock clock(3000000);
  platform::set_clock(&clock);
  constexpr std::size_t kFloodBytes = 64 * 1024;
  phone_sends(std::string(kFloodBytes, '\0'));
  phone_closes();
  run_reception();
  platform::set_clock(nullptr);
  EXPECT_EQ(age_.load(), 0);
  const int lines = log_.count("Keepalive pkt received from IPP");
  EXPECT_GE(lines, static_cast<int>(kOutsideInputBurst));
  EXPECT_LE(lines, static_cast<int>(kOutsideInputMaxPerSecond));
  EXPECT_GE(log_.count("Keepalive pkt received from IPP ("), 1);
  EXPECT_EQ(log_.count("Socket closed gracefully"), 1);
}

TEST_F(LinkReceptionTest, DocumentsAreDispatchedAndDoNotCountAsKeepAlive) {
  phone_sends(kAnswer + kAnswer);
  phone_closes();
  run_reception();
  EXPECT_EQ(queued_answers(), 2u);
  EXPECT_EQ(age_.load(), kStaleAge);
  EXPECT_EQ(log_.count("Found multiple requests"), 1);
}

TEST_F(LinkReceptionTest, KeepAliveBetweenDocumentsInOneReadIsCounted) {
  phone_sends(kAnswer + std::string(1, '\0') + kAnswer);
  phone_closes();
  run_reception();
  EXPECT_EQ(queued_answers(), 2u);
  EXPECT_EQ(age_.load(), 0);
}

TEST_F(LinkReceptionTest, LinkDownIsTestedBeforeEveryRead) {
  phone_sends(kAnswer);
  pairing_.link_down.store(1);
  run_reception();
  EXPECT_EQ(queued_answers(), 0u);
  EXPECT_EQ(log_.count("Socket"), 0);
}

TEST_F(LinkReceptionTest, UnpairedEndsTheLoopBeforeTheNextRead) {
  phone_sends(kUnpaired);  // nothing follows and the phone keeps the link open
  run_reception();
  EXPECT_EQ(pairing_.link_down.load(), 1);
  EXPECT_EQ(pairing_.unpaired_countdown.load(), 1);
}

TEST_F(LinkReceptionTest, KickedSocketIsAReadFailure) {
  ASSERT_EQ(pairing_.ctl_socket.kick(), 0);
  run_reception();
  EXPECT_EQ(pairing_.link_down.load(), 1);
  EXPECT_EQ(log_.count("Socket recv error"), 1);
  EXPECT_EQ(log_.count("discovery_server"), 1);
  EXPECT_EQ(log_.count("Socket closed gracefully"), 0);
}

TEST_F(LinkReceptionTest, ReadWithoutLinkKindFailsWithoutReading) {
  phone_sends(kAnswer);
  pairing_.choose_link(LINK_NONE);
  char buf[kLinkRxBufferBytes];
  EXPECT_EQ(zelto_link_recv(pairing_, buf), -1);
  pairing_.choose_link(LINK_TCP);
  EXPECT_EQ(zelto_link_recv(pairing_, buf), static_cast<int>(kAnswer.size()));
  EXPECT_EQ(std::string(buf), kAnswer) << "the read is zero-terminated";
}

TEST_F(LinkReceptionTest, ReadTakesAtMostOneLessThanTheBuffer) {
  phone_sends(std::string(kLinkRxBufferBytes + 10, 'x'));
  char buf[kLinkRxBufferBytes];
  EXPECT_EQ(zelto_link_recv(pairing_, buf), static_cast<int>(kLinkRxBufferBytes - 1));
  EXPECT_EQ(buf[kLinkRxBufferBytes - 1], '\0');
}

}  // namespace
