// The association's connect retries, and the tunnel that finds no PC address.
#include "link/pairing/pairing_session.h"
#include "tests/unit/link/association_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace association_test {
namespace {

// --- connect retries --------------------------------------------------------------------------

// A port on the phone's address where nobody listens (bound, so nobody else takes it meanwhile).
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address_be(kPhoneAddress);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct RetryCase {
  const char* name;
  uint32_t playback;
  int force_stop;
  uint16_t running;
  int connects;
  const char* wait_line;  // logged after each failure but the last
};

class AssociationRetryTest : public AssociationTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(AssociationRetryTest, GivesUpWithoutTunnelConnection) {
  const RetryCase& c = GetParam();
  settings_.PLAYBACK_MODE_EN = c.playback;
  pairing_.force_stop_retry.store(c.force_stop);
  program_.app_running.store(c.running);
  platform::ManualClock clock;
  platform::set_clock(&clock);
  LogCapture log(ZELTO_DBG_DBG);
  ClosedPort closed;
  const int result = associate(closed.port());
  platform::set_clock(nullptr);

  EXPECT_EQ(result, kAssocFailed);
  EXPECT_EQ(log.count("Started the initial Connection...."), 1);
  EXPECT_EQ(log.count(") Connect failed with error 111"), c.connects) << log.text();
  EXPECT_EQ(log.count(c.wait_line), c.connects - 1);
  // The pauses between tries are waits that a stop would end.
  EXPECT_EQ(clock.expired_waits(), static_cast<uint64_t>(c.connects - 1));
  EXPECT_EQ(clock.now_ms(), static_cast<uint64_t>(c.connects - 1) * 1000u);
  EXPECT_EQ(log.count("Tavix is not accepting"), 0);
  EXPECT_FALSE(media_.media_socket.attached());
}

INSTANTIATE_TEST_SUITE_P(
    Retries, AssociationRetryTest,
    ::testing::Values(RetryCase{"playback_five_connects", 1, 0, 1, 5, "Waiting for SSH Server to up on Tavix, "},
                      RetryCase{"reroute_five_connects", 0, 0, 1, 5, "TCP Connect failed with error 111 retry "},
                      RetryCase{"pair_pressed_again_stops_at_once", 1, 1, 1, 1, "Waiting for SSH Server"},
                      RetryCase{"program_ending_stops_at_once", 1, 0, 0, 1, "Waiting for SSH Server"}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, RetryLinesCountTheFailures) {
  platform::ManualClock clock;
  platform::set_clock(&clock);
  LogCapture log(ZELTO_DBG_DBG);
  ClosedPort closed;
  EXPECT_EQ(associate(closed.port()), kAssocFailed);
  platform::set_clock(nullptr);
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(log.count("Waiting for SSH Server to up on Tavix, " + std::to_string(i) + "sec.."), 1);
  EXPECT_EQ(log.count("5sec.."), 0);
}

TEST_F(AssociationTest, TunnelWithoutPcAddressFails) {
  // Through the tunnel the PC's address comes from the SSH client's connection; none is found, so
  // the association fails after its six looks, half a second apart.
  pairing_.use_ssh_tunnel.store(1);
  pairing_.choose_link(LINK_TLS);  // no TCP connect of its own
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  pairing_.ctl_socket.attach(pair[0]);
  settings_.PLAYBACK_MODE_EN = 0;
  platform::ManualClock clock;
  platform::set_clock(&clock);
  const int result = associate(24804);
  platform::set_clock(nullptr);
  close(pair[1]);
  EXPECT_EQ(result, kAssocFailed);
  EXPECT_EQ(clock.expired_waits(), 6u);
  EXPECT_EQ(pairing_.pc_ip.load(), 0u);
}

}  // namespace
}  // namespace association_test
