// The transport a pairing session chooses, across consecutive sessions: the TLS fall-back to the
// SSH tunnel and back, the manual-pairing port on every road, and the simulator on 127.0.0.1 that
// is never tunnelled. Runs in a network namespace of its own (the discovery port is bound here).
#include <arpa/inet.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link/pairing/announcement.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "tests/unit/session/session_fixture.h"

using testing_support::Announcer;
using namespace zelto::common;
using namespace zelto::link;

namespace {

constexpr uint16_t kAnnouncedPort = 24810;
// Values the fake TLS call returns. With -1 the next session takes the SSH tunnel, and the one
// after that tries TLS again; with -2 every session tries TLS again.
constexpr int kTlsFailedTrySsh = -1;
constexpr int kTlsFailedNoFallBack = -2;
constexpr uint8_t kProtocolTcp = 0;

// Where the phone's address comes from: a discovery announcement, a stored passcode, or a typed IP
// address.
enum class Source { Announcement, Code, IpAddress };

struct RoadCase {
  const char* name;
  Source source;
  const char* phone;  // the announcing address, the code's address or the typed address
  uint8_t protocol;   // announcements only
  int tls_result;
  // The fake's calls for each session in turn, one string per session. The road of a later session
  // depends on how the earlier ones ended, so order matters.
  std::vector<std::string> sessions;  // the calls of each consecutive session
  const char* phone_ip_text;          // after the last session; nullptr: not looked at
};

const RoadCase kRoads[] = {
    {"tls_failure_alternates_with_the_ssh_tunnel",
     Source::Announcement,
     "127.0.0.2",
     kProtocolTls,
     kTlsFailedTrySsh,
     {"tls 127.0.0.2:24810, cleanup, cleanup", "ssh 127.0.0.2:24810, assoc 127.0.0.2:24810, run 127.0.0.2",
      "tls 127.0.0.2:24810, cleanup, cleanup", "ssh 127.0.0.2:24810, assoc 127.0.0.2:24810, run 127.0.0.2"},
     nullptr},
    {"tls_failure_without_fall_back_retries_tls",
     Source::Announcement,
     "127.0.0.2",
     kProtocolTls,
     kTlsFailedNoFallBack,
     {"tls 127.0.0.2:24810, cleanup, cleanup", "tls 127.0.0.2:24810, cleanup, cleanup",
      "tls 127.0.0.2:24810, cleanup, cleanup"},
     nullptr},
    {"tcp_phone_is_tunnelled",
     Source::Announcement,
     "127.0.0.2",
     kProtocolTcp,
     0,
     {"ssh 127.0.0.2:24810, assoc 127.0.0.2:24810, run 127.0.0.2"},
     nullptr},
    {"simulator_announcement_falls_back_to_plain_tcp",
     Source::Announcement,
     "127.0.0.1",
     kProtocolTls,
     kTlsFailedTrySsh,
     {"tls 127.0.0.1:24810, cleanup, cleanup", "assoc 127.0.0.1:24810, run 127.0.0.1",
      "tls 127.0.0.1:24810, cleanup, cleanup"},
     "127.0.0.1"},
    {"simulator_announcement_over_tcp_is_not_tunnelled",
     Source::Announcement,
     "127.0.0.1",
     kProtocolTcp,
     0,
     {"assoc 127.0.0.1:24810, run 127.0.0.1"},
     "127.0.0.1"},
    {"tls_success_is_cleaned_up_at_the_link_end",
     Source::Announcement,
     "127.0.0.2",
     kProtocolTls,
     0,
     {"tls 127.0.0.2:24810, assoc 127.0.0.2:24810, run 127.0.0.2, cleanup"},
     nullptr},
    {"manual_code_uses_24804_over_tls_and_the_tunnel",
     Source::Code,
     "127.0.0.2",
     0,
     kTlsFailedTrySsh,
     {"tls 127.0.0.2:24804, cleanup, cleanup", "ssh 127.0.0.2:24804, assoc 127.0.0.2:24804, run 127.0.0.2",
      "tls 127.0.0.2:24804, cleanup, cleanup"},
     nullptr},
    {"manual_simulator_code_uses_24804_over_plain_tcp",
     Source::Code,
     "127.0.0.1",
     0,
     kTlsFailedTrySsh,
     {"tls 127.0.0.1:24804, cleanup, cleanup", "assoc 127.0.0.1:24804, run 127.0.0.1"},
     nullptr},
    {"manual_ip_address_uses_24804",
     Source::IpAddress,
     "127.0.0.2",
     0,
     kTlsFailedTrySsh,
     {"tls 127.0.0.2:24804, cleanup, cleanup", "ssh 127.0.0.2:24804, assoc 127.0.0.2:24804, run 127.0.0.2"},
     nullptr},
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class SessionTransport : public SessionTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(SessionTransport, ConsecutiveSessionsTakeTheseRoads) {
  const RoadCase& c = GetParam();
  // Used by every session of the case, so a TLS failure repeats on each TLS attempt.
  fake.tls_result = c.tls_result;
  std::unique_ptr<Announcer> phone;
  if (c.source == Source::Announcement) {
    pairing_session().pair_mode.store(PAIR_MODE_AUTO);
    phone = std::make_unique<Announcer>(c.phone, kAnnouncedPort, c.protocol);
    ASSERT_TRUE(phone->ok()) << "no loopback address " << c.phone << ": not in a network namespace?";
  } else if (c.source == Source::Code) {
    pairing_session().pair_mode.store(PAIR_MODE_MANUAL);
    store_code_for(c.phone);
  } else {
    pairing_session().pair_mode.store(PAIR_MODE_MANUAL);
    settings_->IP_PAIRING_EN = 1;
    in_addr a{};
    // inet_pton yields the address in network byte order, the form ip_pairing_address holds.
    ASSERT_EQ(inet_pton(AF_INET, c.phone, &a), 1);
    pairing_session().ip_pairing_address.store(a.s_addr);
  }
  // Each session runs to its end on this thread; its calls are taken right after it, so each
  // string covers that session only.
  for (std::size_t i = 0; i < c.sessions.size(); ++i) {
    run_discovery_server();
    EXPECT_EQ(fake.take_calls(), c.sessions[i]) << "session " << i + 1;
  }
  if (c.phone_ip_text != nullptr) {
    EXPECT_EQ(pairing_session_->phone_ip_text(), c.phone_ip_text);
  }
  // None of the roads, failed ones included, may end the program.
  EXPECT_EQ(program().app_running.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, SessionTransport, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
