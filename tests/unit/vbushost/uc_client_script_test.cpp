// The UC client's script: the steps it drives and waits for, and the script's parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/vbushost/uc_client_fixture.h"

using namespace uc_client_test;

// The comment line is not a step, so only the five lines after it count as steps, which is the
// steps count of 5 checked at the end.
TEST_F(UcClientTest, TheScriptDrivesCallStatesAndTextsAndWaitsForTheUser) {
  std::string error;
  ASSERT_TRUE(
      parse_script("# an incoming call that the user answers on the phone\n"
                   "call incoming\n"
                   "text other_party_name Bob\n"
                   "wait 100\n"
                   "wait-for in_call 5000\n"
                   "mute on\n",
                   options_.script, error))
      << error;
  // Heartbeats are off so that every control request drained below comes from the script or from
  // the key.
  options_.heartbeat_ms = 0;
  UcClient& uc = start();
  std::vector<std::string> outputs;
  for (const auto& r : answer_control()) outputs.push_back(trimmed(r));
  EXPECT_EQ(outputs, (std::vector<std::string>{"1320", "140680",
                                               "1580"
                                               "42006f0062"}));
  // The wait 100 step sets the only deadline; the tick at +100 ends it, and wait-for in_call then
  // holds with no output, even 1000 ms later, inside its 5000 ms limit.
  EXPECT_EQ(uc.next_deadline(), now_ + 100);
  now_ += 100;
  uc.tick(now_);
  now_ += 1000;
  uc.tick(now_);
  EXPECT_TRUE(answer_control().empty());
  // The hook key during the incoming call moves the call to in_call, which meets the wait and lets
  // mute on run, so its report comes after the call-state and LED reports.
  input(padded("010100"));
  outputs.clear();
  for (const auto& r : answer_control()) outputs.push_back(trimmed(r));
  EXPECT_EQ(outputs, (std::vector<std::string>{"1328", "0601", "160010"}));
  EXPECT_NE(events_.find("{\"event\":\"uc_script_wait_met\",\"condition\":\"in_call\"}"), std::string::npos);
  EXPECT_NE(events_.find("{\"event\":\"uc_script_end\",\"steps\":5}"), std::string::npos);
}

TEST(UcScript, StepsAreCheckedLineByLine) {
  struct Case {
    const char* text;
    const char* error;  // "" when it parses
  } cases[] = {
      {"wait 10\nwait-for gruu\nwait-for key 300\ncall hold\ntext call_status Ringing now\nmute off\nled on\n"
       "signin sip:a@b user pw\ndismiss-signin\nsignout-deskphone\nheartbeat 0\naudio start\nreport 0601\n",
       ""},
      {"\n# comment\nwait x", "line 3: wait needs milliseconds"},
      {"call ringing", "line 1: unknown call state 'ringing'"},
      {"text nobody Bob", "line 1: unknown display field 'nobody'"},
      {"wait-for phone", "line 1: wait-for gruu, in_call, idle or key"},
      {"signin sip:a@b user", "line 1: signin URI USER PASSWORD"},
      {"report 0", "line 1: report needs the report's bytes in hex, id first"},
      {"dance", "line 1: unknown step 'dance'"},
  };
  for (const auto& c : cases) {
    std::vector<ScriptStep> steps;
    std::string error;
    // parse_script must return true exactly when no error text is expected.
    EXPECT_EQ(parse_script(c.text, steps, error), std::string(c.error).empty()) << c.text;
    EXPECT_EQ(error, c.error);
  }
}
