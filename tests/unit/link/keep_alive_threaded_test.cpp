#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/keep_alive.h"
#include "link/transport/link_state.h"
#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "tests/support/log_capture.h"

#include <thread>

using testing_support::LogCapture;
using namespace zelto::common;
using namespace zelto::link;

namespace {

class KeepAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pairing_.ctl_socket.attach(pair[0]);
    peer = pair[1];
    pairing_.choose_link(LINK_TCP);
    pairing_.set_phone_ip_text("192.0.2.10");
  }
  void TearDown() override { close(peer); }
  // Zero bytes the phone has received so far.
  int bytes_at_phone() {
    char buf[64];
    ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    int zeros = 0;
    for (ssize_t i = 0; i < n; ++i) zeros += buf[i] == 0 ? 1 : 0;
    return zeros;
  }
  PairingSession pairing_;
  // The session's count of the phone's silence.
  std::atomic<int32_t> age_{0};
  int peer = -1;
};

TEST_F(KeepAliveTest, SilentPhoneEndsTheLinkAtTheFourthPeriod) {
  LogCapture cap(ZELTO_DBG_DBG);
  for (int period = 1; period <= 3; ++period) {
    EXPECT_FALSE(keep_alive_period(pairing_, age_)) << period;
    EXPECT_EQ(bytes_at_phone(), 1);
  }
  EXPECT_TRUE(keep_alive_period(pairing_, age_));
  EXPECT_EQ(pairing_.link_down.load(), 1);
  EXPECT_TRUE(pairing_.ctl_socket.kicked());
  EXPECT_TRUE(pairing_.ctl_socket.attached()) << "the session closes its own socket";
  EXPECT_EQ(cap.count("IP-Phone not reachable"), 1);
  EXPECT_EQ(cap.count("keepalive pkt sent to IPP"), 4);
}

TEST_F(KeepAliveTest, PhoneKeepAliveBeforeTheFourthPeriodStartsTheCountAgain) {
  EXPECT_FALSE(keep_alive_period(pairing_, age_));
  EXPECT_FALSE(keep_alive_period(pairing_, age_));
  EXPECT_FALSE(keep_alive_period(pairing_, age_));
  age_.store(0);  // what the receive loop does on a one-byte read
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(keep_alive_period(pairing_, age_));
  EXPECT_EQ(pairing_.link_down.load(), 0);
}

TEST_F(KeepAliveTest, SimulatorIsNeverTimedOutButStillGetsItsBytes) {
  pairing_.set_phone_ip_text("127.0.0.1");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(keep_alive_period(pairing_, age_));
  EXPECT_EQ(bytes_at_phone(), 10);
  EXPECT_EQ(pairing_.link_down.load(), 0);
}

TEST_F(KeepAliveTest, SendFailureEndsTheLink) {
  close(peer);
  peer = -1;
  LogCapture cap(ZELTO_DBG_INFO);
  bool ended = false;
  for (int i = 0; i < 3 && !ended; ++i) ended = keep_alive_period(pairing_, age_);
  EXPECT_TRUE(ended);
  EXPECT_EQ(cap.count("Failed to send keepalive packet"), 1);
  EXPECT_EQ(pairing_.link_down.load(), 1);
}

TEST_F(KeepAliveTest, ThreadSendsAfterAPeriodAndStopsOnItsEventWithoutAnotherSend) {
  platform::ManualClock clock;
  // Stopped before its first wait: no byte at all. The routine starts only once the stop was asked.
  const platform::Event go = platform::create_event(platform::ResetMode::Manual, false);
  platform::set_clock(&clock);
  auto w = platform::start_worker("keep_alive", [this, &go] {
    platform::wait_one(*go, platform::kInfinite);
    zelto_th_keep_alive(pairing_, age_);
  });
  w->request_stop();
  go->set();
  ASSERT_TRUE(w->wait_done(platform::kInfinite));
  w->close(platform::kInfinite);
  platform::set_clock(nullptr);
  EXPECT_EQ(bytes_at_phone(), 0);
  EXPECT_EQ(clock.now_ms(), 0u);

  // With the virtual clock every wait times out at once: the first byte goes out one full period
  // after the start, never at once.
  platform::ManualClock clock2;
  platform::set_clock(&clock2);
  age_.store(100);  // an old count is not carried into the new session
  pairing_.set_phone_ip_text("127.0.0.1");
  auto w2 = platform::start_worker("keep_alive", [this] { zelto_th_keep_alive(pairing_, age_); });
  // Virtual periods pass as fast as the thread runs: keep draining so that its sends never block.
  bool stopping = false;
  while (!w2->finished()) {
    if (bytes_at_phone() > 0 && !stopping) {
      w2->request_stop();
      stopping = true;
    }
    std::this_thread::yield();
  }
  w2->close(platform::kInfinite);
  platform::set_clock(nullptr);
  EXPECT_GE(clock2.now_ms(), kKeepAlivePeriodMs);
  EXPECT_EQ(pairing_.link_down.load(), 0);
}

}  // namespace
