// The link adapter is recorded by the association before its exchanges with the phone; whatever
// way the link then ends, nothing of it may stay recorded, or a network change on that interface
// during the next wait would end the next session's link.
#include <ostream>
#include <string>

#include "link/netwatch/network_adapter.h"
#include "link/pairing/association.h"
#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "tests/unit/session/session_fixture.h"

using namespace zelto::link;

namespace {

struct AdapterCase {
  const char* name;
  bool tunnel;       // the road through the SSH tunnel (after a failed TLS attempt), else TLS
  int assoc_result;  // a failed association, after its adapter was recorded
  int pair_error;
};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.name; }

const AdapterCase kCases[] = {
    {"refused_pairing_proof_over_tls", false, kAssocFailed, PAIR_ERR_INVALID_CODE},
    {"phone_closed_during_the_gruu_exchange_over_tls", false, kAssocClosed, PAIR_ERR_NONE},
    {"failed_exchange_through_the_tunnel", true, kAssocFailed, PAIR_ERR_NONE},
};

class SessionLinkAdapter : public SessionTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(SessionLinkAdapter, FailedAssociationLeavesNoAdapterRecorded) {
  const AdapterCase& c = GetParam();
  pairing_session().pair_mode.store(PAIR_MODE_MANUAL);
  store_code_for("127.0.0.2");
  // A refused code would wait for the user: the retry policy is stopped, as a new pairing does.
  pairing_session().force_stop_retry.store(c.pair_error == PAIR_ERR_INVALID_CODE ? 1 : 0);
  pairing_session().fallback_to_ssh.store(c.tunnel ? 1 : 0);
  fake.assoc_result = c.assoc_result;
  std::string recorded_during_assoc;
  fake.on_assoc = [&] {
    setConnectedInterface(pairing_session(), "lo");
    recorded_during_assoc = connected_interface(pairing_session());
    pairing_session().pair_error_state.store(c.pair_error);
  };
  run_discovery_server();
  EXPECT_EQ(recorded_during_assoc, "lo");
  EXPECT_EQ(connected_interface(pairing_session()), "") << "left recorded after the link end";
  setConnectedInterface(pairing_session(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionLinkAdapter, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
