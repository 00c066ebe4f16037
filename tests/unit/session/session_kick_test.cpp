// Sessions that are ended while they wait for an announcement (Exit, Unpair, a network change all
// kick the discovery socket) leave nothing behind: the next session binds the discovery port again
// and no descriptor leaks.
#include <atomic>
#include <chrono>
#include <thread>

#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "tests/support/log_capture.h"
#include "tests/unit/session/session_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

constexpr int kSessions = 100;
constexpr auto kPoll = std::chrono::microseconds(200);
constexpr auto kLimit = std::chrono::seconds(10);

// Polls `done` until it holds or the limit passes.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

class SessionKick : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The datagram wait is kicked, not timed out: real time keeps its one-second steps idle.
    platform::set_clock(nullptr);
  }
};

TEST_F(SessionKick, HundredSessionsKickedInTheDatagramWaitRebindAndLeakNothing) {
  testing_support::LogCapture log(2);
  pairing_session().pair_mode.store(PAIR_MODE_AUTO);
  const int descriptors_before = testing_support::open_descriptor_count();

  std::atomic<int> ended{0};
  std::thread sessions([&] {
    for (int i = 0; i < kSessions && program().app_running.load() != 0; ++i) {
      run_discovery_server();
      ended.fetch_add(1);
    }
  });
  int kicked = 0;
  for (int i = 0; i < kSessions; ++i) {
    // Session i holds the discovery socket once it is bound.
    if (!eventually([&] {
          return (ended.load() == i && pairing_session().ctl_socket.attached()) || program().app_running.load() == 0;
        }))
      break;
    if (program().app_running.load() == 0) break;
    if (pairing_session().ctl_socket.kick() != 0) break;
    ++kicked;
    if (!eventually([&] { return ended.load() == i + 1; })) break;
  }
  if (kicked < kSessions) program().app_running.store(0);  // lets a stuck session loop end
  pairing_session().ctl_socket.kick();
  sessions.join();

  ASSERT_EQ(kicked, kSessions) << log.text();
  EXPECT_EQ(ended.load(), kSessions);
  EXPECT_EQ(program().app_running.load(), 1) << "a bind failed\n" << log.text();
  EXPECT_EQ(log.count("Soft_device_state WAITING_FOR_CONNECTION"), kSessions);
  EXPECT_EQ(log.count("recvfrom failed with error"), kSessions);
  EXPECT_EQ(log.count("bind failed"), 0);
  EXPECT_EQ(testing_support::open_descriptor_count(), descriptors_before);
  EXPECT_FALSE(pairing_session().ctl_socket.attached());
}

}  // namespace
