// A phone that stops answering during the association, and what never reaches the log.
#include "link/pairing/pairing_session.h"
#include "tests/unit/link/association_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace association_test {
namespace {

// --- a phone that stops answering ------------------------------------------------------------

struct SilenceCase {
  const char* name;
  int mode;
  const char* fail_at;
  const char* step_line;  // the line of the step whose reply never came
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class AssociationSilenceTest : public AssociationTest, public ::testing::WithParamInterface<SilenceCase> {};

// A phone that takes the request and never answers fails the association as a closed link does,
// after the reply time-out of program time, instead of holding the session for ever.
TEST_P(AssociationSilenceTest, UnansweredRequestEndsAsAClosedLink) {
  const SilenceCase& c = GetParam();
  pairing_.pair_mode.store(c.mode);
  PhoneSimProcess sim({"--media-port", std::to_string(kMediaPort), "--passcode", "accept", "--fail-at", c.fail_at,
                       "--fail-how", "silence"});
  ASSERT_TRUE(sim.wait_ready()) << sim.output();
  platform::ManualClock clock;
  platform::set_clock(&clock);
  LogCapture log(ZELTO_DBG_DBG);
  auto result = std::async(std::launch::async, [&] { return associate(sim.port()); });
  const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) pairing_.ctl_socket.kick();  // ends the endless wait, so that the test itself ends
  platform::set_clock(nullptr);
  ASSERT_TRUE(ended) << "the association waits for ever for a silent phone";
  EXPECT_EQ(result.get(), kAssocClosed);
  EXPECT_EQ(clock.now_ms(), static_cast<uint64_t>(kAssocReplyTimeoutMs));
  EXPECT_EQ(log.count("No reply from Tavix within " + std::to_string(kAssocReplyTimeoutMs) + " ms"), 1) << log.text();
  EXPECT_EQ(log.count(c.step_line), 1);
  pairing_.ctl_socket.close();
  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(
    Silences, AssociationSilenceTest,
    ::testing::Values(SilenceCase{"pairing_proof", PAIR_MODE_MANUAL, "passcode",
                                  "authentication response failed due to connection termination by Tavix"},
                      SilenceCase{"gruu", PAIR_MODE_AUTO, "gruu", "Gruu request response recv 0 bytes"},
                      SilenceCase{"media_port", PAIR_MODE_AUTO, "mediaport", "Gruu request response recv 0 bytes"}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

// --- nothing secret in the log --------------------------------------------------------------

TEST_F(AssociationTest, PairingCodeAndProofNeverReachTheLog) {
  pairing_.pair_mode.store(PAIR_MODE_MANUAL);
  LogCapture log(ZELTO_DBG_FULL);
  ASSERT_EQ(run({"--gruu", kGruu}), kAssocAssociated);
  const std::string secret = record_field(record_, "secret");
  ASSERT_EQ(secret.size(), 128u) << record_;
  ASSERT_EQ(record_field(record_, "value"), kPairCode);
  const std::string text = log.text();
  EXPECT_EQ(text.find(kPairCode), std::string::npos);
  EXPECT_EQ(text.find(secret.substr(0, 32)), std::string::npos);
  EXPECT_EQ(text.find(secret.substr(96)), std::string::npos);
  EXPECT_EQ(text.find("<Passcode"), std::string::npos);
  // The GRUU appears once, where it is reported as received.
  EXPECT_EQ(log.count(kGruu), 1);
}

}  // namespace
}  // namespace association_test
