// Sign-in: the answers to the phone, the GRUU handover and the sign-in window.
#include "softdev/soft_device.h"
#include "tests/unit/link/xml_dispatch_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace xml_dispatch_test {
namespace {

// The device state before an empty SignIn, and the response kind expected on the link.
struct SignInResponseCase {
  int32_t state;
  int kind;  // 0: nothing sent
};

void PrintTo(const SignInResponseCase& c, std::ostream* os) { *os << "state " << c.state << " kind " << c.kind; }

class SignInResponseTable : public XmlDispatchTest, public ::testing::WithParamInterface<SignInResponseCase> {};

// The answer depends on Soft_device_state alone. No HID request is queued, and each state logs the
// not-signed-in line once.
TEST_P(SignInResponseTable, AnswersAnEmptySignInOnTheLink) {
  soft_device().Soft_device_state.store(GetParam().state);
  dispatch(request("<SignIn></SignIn>"));
  // The expected bytes come from build_xml_response, so the whole response document is compared,
  // not only its kind.
  EXPECT_EQ(peer_bytes(), GetParam().kind == 0 ? std::string() : build_xml_response(GetParam().kind));
  EXPECT_TRUE(take_hid_requests().empty());
  EXPECT_EQ(log_.count("LC not signed in"), 1);
}

// ENUMERATING and ENUMERATING_COMPLETED get the same answer, and SIGNOUT_IN_PROGRESS gets none.
INSTANTIATE_TEST_SUITE_P(Dispatch, SignInResponseTable,
                         ::testing::Values(SignInResponseCase{SIGNOUT, XML_RSP_SIGNIN_LC_SIGN_OUT},
                                           SignInResponseCase{ENUMERATING, XML_RSP_SIGNIN_ENUMERATING},
                                           SignInResponseCase{ENUMERATING_COMPLETED, XML_RSP_SIGNIN_ENUMERATING},
                                           SignInResponseCase{SIGNOUT_IN_PROGRESS, 0}));

TEST_F(XmlDispatchTest, SignInResponseThatCannotBeSentIsLogged) {
  soft_device().Soft_device_state.store(SIGNOUT);
  // With the peer end closed the send fails; the dispatch only logs it, and the test goes on.
  close(peer_);
  peer_ = -1;
  dispatch(request("<SignIn></SignIn>"));
  EXPECT_EQ(log_.count("Failed to send response to IPP"), 1);
  // A new socketpair leaves peer_ holding an open descriptor again rather than -1; its other end
  // is closed at once.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  peer_ = pair[1];
  close(pair[0]);
}

// Success does not request the GRUU at once: it sets the handover's countdown to 4.
TEST_F(XmlDispatchTest, SignInSuccessAsksForTheGruuAfterFourTicks) {
  dispatch(request("<SignIn>Success</SignIn>"));
  EXPECT_EQ(soft_device().hid_requests.gruu_snapshot().gruu_request_countdown, 4);
}

TEST_F(XmlDispatchTest, NewGruuStartsItsDeliveryAndClosesTheSignInWindow) {
  soft_device().signin_window.store(1);
  soft_device().signin_pending.store(1);
  // The newlines around the GRUU are trimmed. The stored text is 26 characters, which gives
  // to_send 26, and the delivery starts from offset 0 with no reports and NOT_SENT.
  dispatch(request("<Gruu>\nsip:alice@example.com;gruu\n</Gruu>"));
  {
    const GruuHandover held = soft_device().hid_requests.gruu_snapshot();
    EXPECT_STREQ(held.gruu, "sip:alice@example.com;gruu");
    EXPECT_EQ(held.to_send, 26);
    EXPECT_EQ(held.gruu_valid, 1);
    EXPECT_EQ(held.report_count, 0);
    EXPECT_EQ(held.gruu_send_offset, 0);
    EXPECT_EQ(held.gruu_send_status, NOT_SENT);
  }
  // Because the sign-in window was open, exactly one dismiss request is queued and both flags are
  // cleared.
  EXPECT_EQ(take_hid_requests(), (std::vector<HidRequest>{{dismiss_signin_request, 0, 0}}));
  EXPECT_EQ(soft_device().signin_window.load(), 0);
  EXPECT_EQ(soft_device().signin_pending.load(), 0);
  EXPECT_EQ(log_.count("Received Gruu:sip:alice@example.com;gruu"), 1);
  EXPECT_EQ(log_.count("GRUU_SEND_STATUS NOT_SENT"), 1);
  EXPECT_EQ(log_.count("Cancelling the Lync signin window."), 1);
}

// The GRUU line is the phone's text: one that carries a key element is taken but not shown.
TEST_F(XmlDispatchTest, GruuHoldingAKeyIsTakenButNotLogged) {
  // The key element sits inside the GRUU line. The handover still becomes valid and the line is
  // logged once, but no text of the key reaches the log.
  dispatch(request("<Gruu>\nsip:a@b;gruu<IppSrtpKey>AES_CM_128_HMAC_SHA1_80 inline:KEYTEXT\n</Gruu>"));
  EXPECT_EQ(soft_device().hid_requests.gruu_snapshot().gruu_valid, 1);
  EXPECT_EQ(log_.text().find("KEYTEXT"), std::string::npos) << log_.text();
  EXPECT_EQ(log_.count("Received Gruu:"), 1);
}

TEST_F(XmlDispatchTest, GruuLongerThanItsRoomIsNotTaken) {
  // A GRUU of exactly kGruuBytes characters is already too long: the handover stays invalid and
  // its text empty.
  dispatch(request("<Gruu>\n" + std::string(kGruuBytes, 'g') + "\n</Gruu>"));
  const GruuHandover held = soft_device().hid_requests.gruu_snapshot();
  EXPECT_EQ(held.gruu_valid, 0);
  EXPECT_EQ(held.gruu[0], '\0');
}

// The signin flags before an empty Gruu, and the HID requests it must queue.
struct EmptyGruuCase {
  int pending;
  int window;
  std::vector<HidRequest> queued;
};

void PrintTo(const EmptyGruuCase& c, std::ostream* os) { *os << "pending " << c.pending << " window " << c.window; }

class EmptyGruuTable : public XmlDispatchTest, public ::testing::WithParamInterface<EmptyGruuCase> {};

// A sign-in request is queued only when one is pending and no window is open. pending is cleared
// in every row, and the window flag is never changed.
TEST_P(EmptyGruuTable, AsksTheUcClientToSignInOnlyWhenDueAndNoWindowIsOpen) {
  soft_device().signin_pending.store(GetParam().pending);
  soft_device().signin_window.store(GetParam().window);
  dispatch(request("<Gruu>\n</Gruu>"));
  EXPECT_EQ(take_hid_requests(), GetParam().queued);
  EXPECT_EQ(soft_device().signin_pending.load(), 0);
  EXPECT_EQ(soft_device().signin_window.load(), GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, EmptyGruuTable,
                         ::testing::Values(EmptyGruuCase{1, 0, {{signin_request, 0, 0}}}, EmptyGruuCase{1, 1, {}},
                                           EmptyGruuCase{0, 0, {}}));

// A SignInState text, the window flag before it, and whether a dismiss must follow.
struct SignInStateCase {
  const char* value;
  int window;
  bool dismissed;
};

void PrintTo(const SignInStateCase& c, std::ostream* os) { *os << "state " << c.value << " window " << c.window; }

class SignInStateTable : public XmlDispatchTest, public ::testing::WithParamInterface<SignInStateCase> {};

// States 1 and 2 with an open window queue a dismiss and close the window. State 3, state 0 or a
// closed window change nothing, and every state is logged.
TEST_P(SignInStateTable, ClosesTheSignInWindowWhenThePhoneIsSignedIn) {
  soft_device().signin_window.store(GetParam().window);
  dispatch(request(std::string("<SignInState>") + GetParam().value + "</SignInState>\n"));
  const std::vector<HidRequest> dismiss{{dismiss_signin_request, 0, 0}};
  EXPECT_EQ(take_hid_requests(), GetParam().dismissed ? dismiss : std::vector<HidRequest>{});
  EXPECT_EQ(soft_device().signin_window.load(), GetParam().dismissed ? 0 : GetParam().window);
  EXPECT_EQ(log_.count(std::string("Received phone signin state ") + GetParam().value), 1);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, SignInStateTable,
                         ::testing::Values(SignInStateCase{"1", 1, true}, SignInStateCase{"2", 1, true},
                                           SignInStateCase{"3", 1, false}, SignInStateCase{"1", 0, false},
                                           SignInStateCase{"0", 1, false}));

}  // namespace
}  // namespace xml_dispatch_test
