// The association's pairing-code verdicts, and automatic pairing without a code.
#include "link/pairing/pairing_session.h"
#include "tests/unit/link/association_fixture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace association_test {
namespace {

// --- the pairing-code verdict ---------------------------------------------------------------

struct VerdictCase {
  // Used only as the test's name suffix, through the naming lambda of the instantiation below.
  const char* name;
  // Extra simulator options, appended after the media-port option by joined() when the run starts.
  std::vector<std::string> options;
  int result;
  // Expected value of pairing_.pair_error_state once the run returns.
  int pair_error;
  // Whether the phone must have received a PasscodeAck after the Passcode. In the table it is true
  // only where a Verdict element was present and read: accept, refuse and "Success ".
  bool acknowledged;
  const char* log_line;  // an error line the verdict must leave, or ""
};

class AssociationVerdictTest : public AssociationTest, public ::testing::WithParamInterface<VerdictCase> {};

// Manual mode makes the association send a Passcode first, so every case starts its expected
// element list with it.
TEST_P(AssociationVerdictTest, VerdictDecidesAndIsAcknowledgedWhenJudged) {
  const VerdictCase& c = GetParam();
  pairing_.pair_mode.store(PAIR_MODE_MANUAL);
  LogCapture log(ZELTO_DBG_DBG);
  const int result = run(joined({"--media-port", std::to_string(kMediaPort)}, c.options));
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(pairing_.pair_error_state.load(), c.pair_error);
  std::vector<std::string> expected = {"Passcode"};
  if (c.acknowledged) expected.push_back("PasscodeAck");
  // For "accepted" the list becomes Passcode, PasscodeAck, GruuRequest, MediaPort, then
  // kAnnouncements. A failed case stops after the acknowledgement, so no later request may reach
  // the phone.
  if (c.result == kAssocAssociated) expected = joined(joined(expected, {"GruuRequest", "MediaPort"}), kAnnouncements);
  EXPECT_EQ(received_elements(record_), expected);
  // The simulator checks the request's form; a malformed request would have been refused.
  EXPECT_NE(record_.find("\"passcode_check\": \"ok\""), std::string::npos);
  // An empty log_line means the case checks no error line.
  if (*c.log_line != '\0') {
    EXPECT_EQ(log.count(c.log_line), 1) << log.text();
  }
  if (c.result == kAssocAssociated) {
    EXPECT_EQ(media_.media_port.load(), kMediaPort);
  }
}

// "Success " with one trailing blank is refused, so the verdict is matched exactly. A missing
// element or a missing end tag both associate without an acknowledgement; only the unterminated
// one logs a parse error.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, AssociationVerdictTest,
    ::testing::Values(
        VerdictCase{"accepted", {"--passcode", "accept"}, kAssocAssociated, PAIR_ERR_NONE, true, ""},
        VerdictCase{"refused",
                    {"--passcode", "refuse"},
                    kAssocFailed,
                    PAIR_ERR_INVALID_CODE,
                    true,
                    "Passcode/autentication is failed"},
        VerdictCase{"success_with_trailing_blank",
                    {"--passcode", "accept", "--passcode-verdict", "Success "},
                    kAssocFailed,
                    PAIR_ERR_INVALID_CODE,
                    true,
                    "Passcode/autentication is failed"},
        VerdictCase{
            "no_element_counts_as_accepted", {"--passcode", "missing"}, kAssocAssociated, PAIR_ERR_NONE, false, ""},
        VerdictCase{"no_end_tag_counts_as_accepted",
                    {"--passcode", "unterminated"},
                    kAssocAssociated,
                    PAIR_ERR_NONE,
                    false,
                    "Error parsing Passcode/authenticate resp"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The script makes the simulator send a keep-alive byte as soon as it is connected, and the 0.2 s
// answer delay makes that byte arrive before the refusing verdict.
TEST_F(AssociationTest, KeepaliveBeforeTheVerdictIsNotTakenForIt) {
  // Taken for the reply, the byte would hold no verdict and so accept a refused code.
  pairing_.pair_mode.store(PAIR_MODE_MANUAL);
  testing_support::TempDir dir;
  testing_support::write_file(dir / "keepalive.script", "keepalive 1\n");
  EXPECT_EQ(run({"--passcode", "refuse", "--answer-delay", "0.2", "--script-start", "connect", "--script",
                 dir / "keepalive.script"}),
            kAssocFailed);
  EXPECT_EQ(pairing_.pair_error_state.load(), PAIR_ERR_INVALID_CODE);
  // The record proves the keep-alive really went out on the first connection, so the refusal was
  // judged after it.
  EXPECT_NE(record_.find("\"event\": \"sent\", \"conn\": 1, \"what\": \"keepalive\""), std::string::npos) << record_;
}

// pair_mode is left as the fixture sets it. The phone must then receive no Passcode element, only
// the Gruu request, the media port and the announcements.
TEST_F(AssociationTest, AutomaticPairingSendsNoPasscode) {
  const int result = run({"--media-port", std::to_string(kMediaPort)});
  EXPECT_EQ(result, kAssocAssociated);
  EXPECT_EQ(received_elements(record_), joined({"GruuRequest", "MediaPort"}, kAnnouncements));
}

}  // namespace
}  // namespace association_test
