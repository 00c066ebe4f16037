// Self-consistent announcements from a whole segment's worth of addresses, none of them a phone:
// each one the session tries costs it seconds of refused connections. The phone last paired with
// is tried first when it announces, and an announcer whose attempt failed is left alone for a
// minute. Runs in a network namespace of its own (the discovery port is bound here).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/log.h"
#include "link/pairing/announcement.h"
#include "link/pairing/announcer_choice.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "tests/support/log_capture.h"
#include "tests/unit/session/session_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kAnnouncedPort = 24810;
constexpr const char* kPhone = "127.0.0.2";
constexpr const char* kFirstNeighbour = "127.0.1.1";
constexpr int kNeighbours = 254;
// What one announcer that is no phone costs a session: refused TLS and SSH connections, retried.
constexpr uint64_t kBogusAttemptMs = 4600;
constexpr uint64_t kPairingBoundMs = 30000;
constexpr int kTlsRefused = -2;
constexpr uint64_t kStart = 5000000;
// Sessions one test may run before it gives up (the bound in program time ends it sooner).
constexpr int kMaxSessions = 50;
// How fast program time runs where a test lets it: 100 ms of it per real millisecond.
constexpr uint64_t kTimeStepMs = 100;

class AnnouncerFlood : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    platform::set_clock(&still);
    pairing_session().pair_mode.store(PAIR_MODE_AUTO);
    // Every announcer but the phone refuses the connection, at its cost in program time.
    fake.tls_result_for = [this](const std::string& host) {
      if (host == kPhone) return 0;
      still.advance(kBogusAttemptMs);
      return kTlsRefused;
    };
  }
  // Runs sessions until one associates with the phone; the program time that took, or more than
  // the bound when it never did.
  uint64_t time_to_pair_with_phone() {
    const uint64_t start = still.now_ms();
    for (int i = 0; i < kMaxSessions && still.now_ms() - start <= kPairingBoundMs; ++i) {
      run_discovery_server();
      if (fake.take_calls().find(std::string("assoc ") + kPhone) != std::string::npos) return still.now_ms() - start;
    }
    return kPairingBoundMs + 1;
  }

  StillClock still{kStart};
};

TEST_F(AnnouncerFlood, TwoHundredFiftyFourAnnouncersDoNotKeepThePhoneLastPairedWithWaiting) {
  {
    testing_support::Announcer phone(kPhone, kAnnouncedPort, kProtocolTls);
    ASSERT_TRUE(phone.ok());
    ASSERT_LE(time_to_pair_with_phone(), kPairingBoundMs) << "alone, the phone pairs at once";
  }
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  testing_support::AnnouncementFlood neighbours(kFirstNeighbour, kNeighbours, kAnnouncedPort);
  ASSERT_TRUE(neighbours.ok()) << "no addresses " << kFirstNeighbour << "...: not in a network namespace?";
  // The flood is under way before the phone announces again.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (neighbours.sent() < static_cast<uint64_t>(kNeighbours) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  testing_support::Announcer phone(kPhone, kAnnouncedPort, kProtocolTls);
  EXPECT_LE(time_to_pair_with_phone(), kPairingBoundMs) << log.text();
}

TEST_F(AnnouncerFlood, AnAnnouncerWhoseAttemptFailedIsLeftAloneForAMinute) {
  const std::string neighbour = "127.0.0.3";
  {
    testing_support::Announcer alone(neighbour, kAnnouncedPort, kProtocolTls);
    run_discovery_server();
  }
  ASSERT_EQ(fake.take_calls(), "tls " + neighbour + ":24810, cleanup, cleanup");
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  const std::string ignored =
      "Ignoring announcement from " + neighbour + ": its last attempt failed less than 60 s ago";
  {
    // The failed announcer is passed over, until the phone announces.
    testing_support::Announcer again(neighbour, kAnnouncedPort, kProtocolTls);
    std::thread session([this] { run_discovery_server(); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (log.count(ignored) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    testing_support::Announcer phone(kPhone, kAnnouncedPort, kProtocolTls);
    session.join();
  }
  EXPECT_GE(log.count(ignored), 1);
  EXPECT_EQ(fake.take_calls().rfind(std::string("tls ") + kPhone, 0), 0u);
  // A minute after its failure it is tried again: the phone paired since is not announcing now,
  // so once program time has given it its chance, the neighbour's turn comes.
  still.advance(kFailedAnnouncerHoldMs);
  {
    testing_support::Announcer again(neighbour, kAnnouncedPort, kProtocolTls);
    std::atomic<bool> session_over{false};
    std::thread time_runs([&] {
      while (!session_over.load()) {
        still.advance(kTimeStepMs);
        std::this_thread::sleep_for(1ms);
      }
    });
    run_discovery_server();
    session_over.store(true);
    time_runs.join();
  }
  EXPECT_EQ(fake.take_calls().rfind("tls " + neighbour, 0), 0u);
}

}  // namespace
