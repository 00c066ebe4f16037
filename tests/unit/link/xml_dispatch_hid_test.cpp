// Elements that become HID requests for the UC client.
#include "softdev/soft_device.h"
#include "tests/unit/link/xml_dispatch_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace xml_dispatch_test {
namespace {

// One table row: the soft device state stored before dispatch, the element text that request()
// wraps, the exact HID requests expected in queue order (compared on type, code and value by the
// fixture's operator==), and a log line that must appear exactly once.
struct HidCase {
  const char* name;
  int32_t state;
  std::string body;
  std::vector<HidRequest> queued;
  const char* log_line;  // nullptr: none expected
};

class HidTable : public XmlDispatchTest, public ::testing::WithParamInterface<HidCase> {};

// Each row is dispatched as one document against the paired fixture, so only the state and the
// body vary between rows.
TEST_P(HidTable, QueuesTheRequestsForTheUcClient) {
  const HidCase& c = GetParam();
  soft_device().Soft_device_state.store(c.state);
  dispatch(request(c.body));
  // take_hid_requests drains the whole queue, so the equality also proves that nothing beyond the
  // listed requests was queued; an empty list means the element queued nothing.
  EXPECT_EQ(take_hid_requests(), c.queued);
  // A null log line skips the check entirely; it does not assert that nothing was logged.
  if (c.log_line != nullptr) {
    EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  }
  // None of these elements sends a reply back over the control link to the test's end.
  EXPECT_EQ(peer_bytes(), "");
  EXPECT_EQ(media_->pb_session_ok.load(), 0) << "no call-control key touches playback";
}

// Printing a failing parameter shows only its name rather than the raw bytes of the struct.
void PrintTo(const HidCase& c, std::ostream* os) { *os << c.name; }

// DTMF digits 0 and 11 queue keypad_entry with a code one higher (1 and 12), and an empty Dtmf
// counts as 0; 12, -1, a missing line feed after the end tag, and a twenty-digit value queue
// nothing. An empty SignIn queues signin_request only in PAIRED or ZELTO_MODE, each with its own
// log line.
const HidCase kHidCases[] = {
    {"AnswerCall",
     PAIRED,
     "<AnswerCall></AnswerCall>",
     {{answer_call, 0, 0}},
     "Received AnswerCall request from IP-Phone"},
    {"HoldCall", PAIRED, "<HoldCall></HoldCall>", {{hold_call, 0, 0}}, "Received HoldCall request from IP-Phone"},
    {"ResumeCallIsACallKey",
     PAIRED,
     "<ResumeCall></ResumeCall>",
     {{resume_call, 0, 0}},
     "Received ResumeCall request from IP-Phone"},
    {"Mute", PAIRED, "<Mute></Mute>", {{mic_mute, 0, 0}}, "Received Mute request from IP-Phone"},
    {"Unmute", PAIRED, "<Unmute></Unmute>", {{mic_unmute, 0, 0}}, "Received UnMute request from IP-Phone"},
    {"EndCall", PAIRED, "<EndCall></EndCall>", {{end_call, 0, 0}}, "Received EndCall request from IP-Phone"},
    {"SeekForDeskphoneSignout",
     PAIRED,
     "<SeekForDeskphoneSignout></SeekForDeskphoneSignout>",
     {{prompt_for_deskphone_signout, 0, 1}},
     nullptr},
    {"DtmfZero", PAIRED, "<Dtmf>0</Dtmf>\n", {{keypad_entry, 1, 0}}, "Received DTMF key: 0"},
    {"DtmfEleven", PAIRED, "<Dtmf>11</Dtmf>\n", {{keypad_entry, 12, 0}}, "Received DTMF key: 11"},
    {"DtmfNoDigitsIsZero", PAIRED, "<Dtmf></Dtmf>\n", {{keypad_entry, 1, 0}}, "Received DTMF key: 0"},
    {"DtmfTwelve", PAIRED, "<Dtmf>12</Dtmf>\n", {}, nullptr},
    {"DtmfNegative", PAIRED, "<Dtmf>-1</Dtmf>\n", {}, nullptr},
    {"DtmfWithoutLineFeedAfterEnd", PAIRED, "<Dtmf>5</Dtmf>", {}, nullptr},
    {"DtmfBeyondItsBound", PAIRED, "<Dtmf>00000000000000000005</Dtmf>\n", {}, nullptr},
    {"SignInEmptyPaired", PAIRED, "<SignIn></SignIn>", {{signin_request, 0, 1}}, "Set signin_request variable"},
    {"SignInEmptyZeltoMode",
     ZELTO_MODE,
     "<SignIn></SignIn>",
     {{signin_request, 0, 1}},
     "Recv Sign in request from IP-Phone"},
    {"SignInEmptyOtherState", WAITING_FOR_CONNECTION, "<SignIn></SignIn>", {}, "LC not signed in"},
    {"SignInFailed",
     PAIRED,
     "<SignIn>Failed</SignIn>",
     {{signin_failed, 0, 1}},
     "Signin Failed Request: Send Signin failed status to LC"},
    {"SignInOther", PAIRED, "<SignIn>Maybe</SignIn>", {}, nullptr},
    {"GruuDecidesBeforeDtmf", PAIRED, "<Dtmf>3</Dtmf>\n<Gruu>\n</Gruu>", {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, HidTable, ::testing::ValuesIn(kHidCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xml_dispatch_test
