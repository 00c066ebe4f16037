#include "link/xml/xml_dispatch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_throttle.h"
#include "common/shared_lists.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "link/transport/ctl_link.h"
#include "link/xml/document_splitter.h"
#include "link/transport/link_state.h"
#include "link/pairing/session_state.h"
#include "link/pairing/web_flags.h"
#include "link/xml/xml_documents.h"
#include "media/playback/qos.h"
#include "media/rtp/srtp_keys.h"
#include "platform/os/clock.h"
#include "shell/tray.h"
#include "softdev/audio/audio_flags.h"
#include "softdev/hid/hid_queue.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/link_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/settings_scope.h"

// Found by the test's comparisons of request lists (the record lives in the global namespace).
bool operator==(const HidRequest& a, const HidRequest& b) {
  return a.type == b.type && a.code == b.code && a.value == b.value;
}

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
std::string request(const std::string& body) { return kDecl + "<request>" + body + "</request>\n"; }

// 40 characters each, decoding to 30 octets.
const std::string kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB";
const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJC";
std::string key_doc(const std::string& key) {
  return request("<IppSrtpKey>\nAES_CM_128_HMAC_SHA1_80 inline:" + key + "\n</IppSrtpKey>");
}

int qos_result = 1;
int qos_type_seen = -1;
int fake_qos(int type) {
  qos_type_seen = type;
  return qos_result;
}

std::vector<HidRequest> take_hid_requests() {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  std::vector<HidRequest> out(hid_req_head.begin(), hid_req_head.end());
  hid_req_head.clear();
  return out;
}

class XmlDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = testing_support::attach_test_control_link();
    ASSERT_GE(peer_, 0);
    settings_->NOTIFY_MSG_EN = 1;
    take_hid_requests();
    {
      std::lock_guard<std::mutex> guard(hid_req_lock);
      gruu_handover = GruuHandover{};
    }
    {
      std::lock_guard<std::mutex> guard(srtp_key_lock);
      std::memset(ipp_srtp_key, 0, sizeof ipp_srtp_key);
      ipp_srtp_key_changed = 0;
    }
    for (auto* flag : {&link_down, &pb_session_ok, &mic_session_ok, &spk_active, &mic_active, &signin_pending,
                       &signin_window, &web_config_received, &httpd_enabled, &httpd_cfg_enabled,
                       &httpd_cfg_secured, &ipp_srtp_key_received, &srtp_encryption}) {
      flag->store(0);
    }
    unpaired_countdown.store(0);
    rtp_new_stream.store(0);
    Soft_device_state.store(PAIRED);
    qos_result = 1;
    qos_type_seen = -1;
    set_xml_dispatch_qos_marker(fake_qos);
  }
  void TearDown() override {
    set_xml_dispatch_qos_marker(nullptr);
    ctl_socket.close();
    link_kind.store(LINK_NONE);
    close(peer_);
    take_hid_requests();
    link_down.store(0);
  }
  std::string peer_bytes() { return testing_support::read_waiting(peer_); }

  testing_support::LogCapture log_{ZELTO_DBG_DBG};
  int peer_ = -1;
  SettingsScope settings_;
  DesktopEventsScope desktop_events_;
};

struct HidCase {
  const char* name;
  int32_t state;
  std::string body;
  std::vector<HidRequest> queued;
  const char* log_line;  // nullptr: none expected
};

class HidTable : public XmlDispatchTest, public ::testing::WithParamInterface<HidCase> {};

TEST_P(HidTable, QueuesTheRequestsForTheUcClient) {
  const HidCase& c = GetParam();
  Soft_device_state.store(c.state);
  dispatch_xml_document(request(c.body));
  EXPECT_EQ(take_hid_requests(), c.queued);
  if (c.log_line != nullptr) {
    EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  }
  EXPECT_EQ(peer_bytes(), "");
  EXPECT_EQ(pb_session_ok.load(), 0) << "no call-control key touches playback";
}

void PrintTo(const HidCase& c, std::ostream* os) { *os << c.name; }

const HidCase kHidCases[] = {
    {"AnswerCall", PAIRED, "<AnswerCall></AnswerCall>", {{answer_call, 0, 0}}, "Received AnswerCall request from IP-Phone"},
    {"HoldCall", PAIRED, "<HoldCall></HoldCall>", {{hold_call, 0, 0}}, "Received HoldCall request from IP-Phone"},
    {"ResumeCallIsACallKey", PAIRED, "<ResumeCall></ResumeCall>", {{resume_call, 0, 0}},
     "Received ResumeCall request from IP-Phone"},
    {"Mute", PAIRED, "<Mute></Mute>", {{mic_mute, 0, 0}}, "Received Mute request from IP-Phone"},
    {"Unmute", PAIRED, "<Unmute></Unmute>", {{mic_unmute, 0, 0}}, "Received UnMute request from IP-Phone"},
    {"EndCall", PAIRED, "<EndCall></EndCall>", {{end_call, 0, 0}}, "Received EndCall request from IP-Phone"},
    {"SeekForDeskphoneSignout", PAIRED, "<SeekForDeskphoneSignout></SeekForDeskphoneSignout>", {{prompt_for_deskphone_signout, 0, 1}},
     nullptr},
    {"DtmfZero", PAIRED, "<Dtmf>0</Dtmf>\n", {{keypad_entry, 1, 0}}, "Received DTMF key: 0"},
    {"DtmfEleven", PAIRED, "<Dtmf>11</Dtmf>\n", {{keypad_entry, 12, 0}}, "Received DTMF key: 11"},
    {"DtmfNoDigitsIsZero", PAIRED, "<Dtmf></Dtmf>\n", {{keypad_entry, 1, 0}}, "Received DTMF key: 0"},
    {"DtmfTwelve", PAIRED, "<Dtmf>12</Dtmf>\n", {}, nullptr},
    {"DtmfNegative", PAIRED, "<Dtmf>-1</Dtmf>\n", {}, nullptr},
    {"DtmfWithoutLineFeedAfterEnd", PAIRED, "<Dtmf>5</Dtmf>", {}, nullptr},
    {"DtmfBeyondItsBound", PAIRED, "<Dtmf>00000000000000000005</Dtmf>\n", {}, nullptr},
    {"SignInEmptyPaired", PAIRED, "<SignIn></SignIn>", {{signin_request, 0, 1}}, "Set signin_request variable"},
    {"SignInEmptyZeltoMode", ZELTO_MODE, "<SignIn></SignIn>", {{signin_request, 0, 1}},
     "Recv Sign in request from IP-Phone"},
    {"SignInEmptyOtherState", WAITING_FOR_CONNECTION, "<SignIn></SignIn>", {}, "LC not signed in"},
    {"SignInFailed", PAIRED, "<SignIn>Failed</SignIn>", {{signin_failed, 0, 1}},
     "Signin Failed Request: Send Signin failed status to LC"},
    {"SignInOther", PAIRED, "<SignIn>Maybe</SignIn>", {}, nullptr},
    {"GruuDecidesBeforeDtmf", PAIRED, "<Dtmf>3</Dtmf>\n<Gruu>\n</Gruu>", {}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, HidTable, ::testing::ValuesIn(kHidCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct SignInResponseCase {
  int32_t state;
  int kind;  // 0: nothing sent
};

void PrintTo(const SignInResponseCase& c, std::ostream* os) { *os << "state " << c.state << " kind " << c.kind; }

class SignInResponseTable : public XmlDispatchTest, public ::testing::WithParamInterface<SignInResponseCase> {};

TEST_P(SignInResponseTable, AnswersAnEmptySignInOnTheLink) {
  Soft_device_state.store(GetParam().state);
  dispatch_xml_document(request("<SignIn></SignIn>"));
  EXPECT_EQ(peer_bytes(), GetParam().kind == 0 ? std::string() : build_xml_response(GetParam().kind));
  EXPECT_TRUE(take_hid_requests().empty());
  EXPECT_EQ(log_.count("LC not signed in"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, SignInResponseTable,
                         ::testing::Values(SignInResponseCase{SIGNOUT, XML_RSP_SIGNIN_LC_SIGN_OUT},
                                           SignInResponseCase{ENUMERATING, XML_RSP_SIGNIN_ENUMERATING},
                                           SignInResponseCase{ENUMERATING_COMPLETED, XML_RSP_SIGNIN_ENUMERATING},
                                           SignInResponseCase{SIGNOUT_IN_PROGRESS, 0}));

TEST_F(XmlDispatchTest, SignInResponseThatCannotBeSentIsLogged) {
  Soft_device_state.store(SIGNOUT);
  close(peer_);
  peer_ = -1;
  dispatch_xml_document(request("<SignIn></SignIn>"));
  EXPECT_EQ(log_.count("Failed to send response to IPP"), 1);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  peer_ = pair[1];
  close(pair[0]);
}

TEST_F(XmlDispatchTest, SignInSuccessAsksForTheGruuAfterFourTicks) {
  dispatch_xml_document(request("<SignIn>Success</SignIn>"));
  std::lock_guard<std::mutex> guard(hid_req_lock);
  EXPECT_EQ(gruu_handover.gruu_request_countdown, 4);
}

TEST_F(XmlDispatchTest, NewGruuStartsItsDeliveryAndClosesTheSignInWindow) {
  signin_window.store(1);
  signin_pending.store(1);
  dispatch_xml_document(request("<Gruu>\nsip:alice@example.com;gruu\n</Gruu>"));
  {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    EXPECT_STREQ(gruu_handover.gruu, "sip:alice@example.com;gruu");
    EXPECT_EQ(gruu_handover.to_send, 26);
    EXPECT_EQ(gruu_handover.gruu_valid, 1);
    EXPECT_EQ(gruu_handover.report_count, 0);
    EXPECT_EQ(gruu_handover.gruu_send_offset, 0);
    EXPECT_EQ(gruu_handover.gruu_send_status, NOT_SENT);
  }
  EXPECT_EQ(take_hid_requests(), (std::vector<HidRequest>{{dismiss_signin_request, 0, 0}}));
  EXPECT_EQ(signin_window.load(), 0);
  EXPECT_EQ(signin_pending.load(), 0);
  EXPECT_EQ(log_.count("Received Gruu:sip:alice@example.com;gruu"), 1);
  EXPECT_EQ(log_.count("GRUU_SEND_STATUS NOT_SENT"), 1);
  EXPECT_EQ(log_.count("Cancelling the Lync signin window."), 1);
}

// The GRUU line is the phone's text: one that carries a key element is taken but not shown.
TEST_F(XmlDispatchTest, GruuHoldingAKeyIsTakenButNotLogged) {
  dispatch_xml_document(request("<Gruu>\nsip:a@b;gruu<IppSrtpKey>AES_CM_128_HMAC_SHA1_80 inline:KEYTEXT\n</Gruu>"));
  {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    EXPECT_EQ(gruu_handover.gruu_valid, 1);
  }
  EXPECT_EQ(log_.text().find("KEYTEXT"), std::string::npos) << log_.text();
  EXPECT_EQ(log_.count("Received Gruu:"), 1);
}

TEST_F(XmlDispatchTest, GruuLongerThanItsRoomIsNotTaken) {
  dispatch_xml_document(request("<Gruu>\n" + std::string(kGruuBytes, 'g') + "\n</Gruu>"));
  std::lock_guard<std::mutex> guard(hid_req_lock);
  EXPECT_EQ(gruu_handover.gruu_valid, 0);
  EXPECT_EQ(gruu_handover.gruu[0], '\0');
}

struct EmptyGruuCase {
  int pending;
  int window;
  std::vector<HidRequest> queued;
};

void PrintTo(const EmptyGruuCase& c, std::ostream* os) { *os << "pending " << c.pending << " window " << c.window; }

class EmptyGruuTable : public XmlDispatchTest, public ::testing::WithParamInterface<EmptyGruuCase> {};

TEST_P(EmptyGruuTable, AsksTheUcClientToSignInOnlyWhenDueAndNoWindowIsOpen) {
  signin_pending.store(GetParam().pending);
  signin_window.store(GetParam().window);
  dispatch_xml_document(request("<Gruu>\n</Gruu>"));
  EXPECT_EQ(take_hid_requests(), GetParam().queued);
  EXPECT_EQ(signin_pending.load(), 0);
  EXPECT_EQ(signin_window.load(), GetParam().window);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, EmptyGruuTable,
                         ::testing::Values(EmptyGruuCase{1, 0, {{signin_request, 0, 0}}}, EmptyGruuCase{1, 1, {}},
                                           EmptyGruuCase{0, 0, {}}));

struct StatusCase {
  const char* name;
  int32_t before;
  const char* value;
  int32_t after;
  int icon;  // 0: the tray is not touched
  const char* tip;
  const char* balloon;
  int link_down_after;
  const char* log_line;
};

class StatusTable : public XmlDispatchTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, MovesTheStateAndTheTray) {
  const StatusCase& c = GetParam();
  Soft_device_state.store(c.before);
  {
    std::lock_guard<std::mutex> guard(tray_lock);
    nid.hIcon = 0;
    nid.szTip[0] = '\0';
    std::strcpy(nid.szInfo, "old");
  }
  {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    gruu_handover.gruu_valid = 1;
    std::strcpy(gruu_handover.gruu, "sip:old");
  }
  dispatch_xml_document(request(std::string("<Status>") + c.value + "</Status>"));
  EXPECT_EQ(Soft_device_state.load(), c.after);
  EXPECT_EQ(link_down.load(), c.link_down_after);
  EXPECT_EQ(unpaired_countdown.load(), c.link_down_after);
  EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  std::lock_guard<std::mutex> guard(tray_lock);
  EXPECT_EQ(nid.hIcon, c.icon);
  if (c.icon != 0) {
    EXPECT_STREQ(nid.szTip, c.tip);
    EXPECT_STREQ(nid.szInfo, c.balloon);
  }
}

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

const StatusCase kStatusCases[] = {
    {"PairedFromZeltoModeDeactivates", ZELTO_MODE, "Paired", PAIRED, IDI_TRAY_PAIRED,
     "Corvala Zelto Vevivuzir - Paired", "Deactivated", 0, "Soft_device_state PAIRED"},
    {"PairedFromEnumeratingHasNoBalloon", ENUMERATING, "Paired", PAIRED, IDI_TRAY_PAIRED,
     "Corvala Zelto Vevivuzir - Paired", "", 0, "In Paired mode: recv from Phone"},
    {"Zelto", PAIRED, "Zelto", ZELTO_MODE, IDI_TRAY_ZELTO_MODE, "Corvala Zelto Vevivuzir - Zelto Mode", "Activated",
     0, "Soft_device_state ZELTO_MODE"},
    {"UnPairedEndsTheLinkOnly", PAIRED, "UnPaired", PAIRED, 0, nullptr, nullptr, 1,
     "Soft_device_state UNPAIRED (recvd UNPAIRED from IPP)"},
    {"Unknown", PAIRED, "Sleeping", PAIRED, 0, nullptr, nullptr, 0, "Unknown Status received from Phone"},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, StatusTable, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlDispatchTest, PairedInvalidatesTheGruuAndAsksForANewOne) {
  {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    gruu_handover.gruu_valid = 1;
    gruu_handover.gruu_send_status = SENT;
    std::strcpy(gruu_handover.gruu, "sip:old");
  }
  dispatch_xml_document(request("<Status>Paired</Status>"));
  std::lock_guard<std::mutex> guard(hid_req_lock);
  EXPECT_EQ(gruu_handover.gruu_valid, 0);
  EXPECT_EQ(gruu_handover.gruu[0], '\0');
  EXPECT_EQ(gruu_handover.gruu_request_countdown, 1);
  EXPECT_EQ(gruu_handover.gruu_send_status, NOT_SENT);
}

struct SessionCase {
  const char* name;
  std::string body;
  int spk;
  int mic;
  int pb_before;
  int mic_ok_before;
  int pb_after;
  int mic_ok_after;
  int new_stream;
  const char* log_line;
};

class SessionTable : public XmlDispatchTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionTable, SetsTheStreamFlags) {
  const SessionCase& c = GetParam();
  spk_active.store(c.spk);
  mic_active.store(c.mic);
  pb_session_ok.store(c.pb_before);
  mic_session_ok.store(c.mic_ok_before);
  dispatch_xml_document(request(c.body));
  EXPECT_EQ(pb_session_ok.load(), c.pb_after);
  EXPECT_EQ(mic_session_ok.load(), c.mic_ok_after);
  EXPECT_EQ(rtp_new_stream.load(), c.new_stream);
  EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  EXPECT_TRUE(take_hid_requests().empty());
}

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

const SessionCase kSessionCases[] = {
    {"PbDoneWithSpeaker", "<PBstart>PBDone</PBstart>", 1, 0, 0, 0, 1, 0, 0, "Received <PBDone>"},
    {"PbDoneWithoutSpeaker", "<PBstart>PBDone</PBstart>", 0, 0, 0, 0, 0, 0, 0, "Ignoring received <PBDone>"},
    {"PbFail", "<PBstart>PBFail</PBstart>", 1, 0, 1, 0, 0, 0, 0,
     "Tavix is failed to create media session for playback"},
    {"MicDoneWithMic", "<MICstart>MICDone</MICstart>", 0, 1, 0, 0, 0, 1, 0, "Received <MICDone>"},
    {"MicDoneWithoutMic", "<MICstart>MICDone</MICstart>", 0, 0, 0, 0, 0, 0, 0, "Ignoring received <MICDone>"},
    {"MicFail", "<MICstart>MICFail</MICstart>", 0, 1, 0, 1, 0, 0, 0,
     "Tavix is failed to create media session for MIC data"},
    {"Pause", "<Pause></Pause>", 0, 0, 1, 0, 0, 0, 0, "Received Pause request from IP-Phone"},
    {"Resume", "<Resume></Resume>", 0, 0, 0, 0, 1, 0, 1, "Received Resume request from IP-Phone"},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, SessionTable, ::testing::ValuesIn(kSessionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XmlDispatchTest, PhoneSrtpKeyChangedThenUnchanged) {
  mic_active.store(1);
  dispatch_xml_document(key_doc(kKeyA));
  {
    std::lock_guard<std::mutex> guard(srtp_key_lock);
    EXPECT_EQ(ipp_srtp_key_changed, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ipp_srtp_key), sizeof ipp_srtp_key), std::string(30, 'A'));
    ipp_srtp_key_changed = 0;  // the receive side took it
  }
  EXPECT_EQ(ipp_srtp_key_received.load(), 1);
  dispatch_xml_document(key_doc(kKeyA));
  {
    std::lock_guard<std::mutex> guard(srtp_key_lock);
    EXPECT_EQ(ipp_srtp_key_changed, 0);
  }
  EXPECT_EQ(log_.count("TX SRTP Key change is detected"), 1);
  EXPECT_EQ(log_.count("TX SRTP Key is not changed. Using the old SRTP session"), 1);
  EXPECT_EQ(log_.count("Received Srtp Key from IP-Phone"), 2);
  EXPECT_EQ(log_.count(kKeyA), 0);
}

TEST_F(XmlDispatchTest, PhoneSrtpKeyWithoutMicrophoneIsNotMarkedReceived) {
  dispatch_xml_document(key_doc(kKeyB));
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  EXPECT_EQ(ipp_srtp_key_changed, 1);
  EXPECT_EQ(ipp_srtp_key_received.load(), 0);
}

class MalformedKeyTable : public XmlDispatchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MalformedKeyTable, IsLoggedAndIgnoredWithoutItsText) {
  mic_active.store(1);
  dispatch_xml_document(request("<IppSrtpKey>\n" + GetParam() + "\n</IppSrtpKey>"));
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  EXPECT_EQ(ipp_srtp_key_changed, 0);
  EXPECT_EQ(std::count(std::begin(ipp_srtp_key), std::end(ipp_srtp_key), 0), 30);
  EXPECT_EQ(ipp_srtp_key_received.load(), 0);
  const bool has_inline = GetParam().find("inline:") != std::string::npos;
  EXPECT_EQ(log_.count("Malformed Srtp Key from IP-Phone ignored"), has_inline ? 1 : 0);
  EXPECT_EQ(log_.count("QUFB"), 0);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, MalformedKeyTable,
                         ::testing::Values("inline:" + kKeyA.substr(1), "inline:" + kKeyA + "Q",
                                           "inline:" + kKeyA.substr(0, 20) + "*" + kKeyA.substr(21),
                                           "inline:QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ===", "key=" + kKeyA,
                                           "inline:"));

TEST_F(XmlDispatchTest, SrtpEncryptionSwitch) {
  dispatch_xml_document(request("<SRTPEncryption>\nTRUE</SRTPEncryption>"));
  EXPECT_EQ(srtp_encryption.load(), 1);
  dispatch_xml_document(request("<SRTPEncryption>FALSE</SRTPEncryption>"));
  EXPECT_EQ(srtp_encryption.load(), 0);
  EXPECT_EQ(log_.count("Received SRTPEncryption (TRUE)"), 1);
  EXPECT_EQ(log_.count("Received SRTPEncryption (FALSE)"), 1);
  EXPECT_EQ(log_.count("Received SRTPEncryption from IP-Phone"), 2);
}

struct SignInStateCase {
  const char* value;
  int window;
  bool dismissed;
};

void PrintTo(const SignInStateCase& c, std::ostream* os) { *os << "state " << c.value << " window " << c.window; }

class SignInStateTable : public XmlDispatchTest, public ::testing::WithParamInterface<SignInStateCase> {};

TEST_P(SignInStateTable, ClosesTheSignInWindowWhenThePhoneIsSignedIn) {
  signin_window.store(GetParam().window);
  dispatch_xml_document(request(std::string("<SignInState>") + GetParam().value + "</SignInState>\n"));
  const std::vector<HidRequest> dismiss{{dismiss_signin_request, 0, 0}};
  EXPECT_EQ(take_hid_requests(), GetParam().dismissed ? dismiss : std::vector<HidRequest>{});
  EXPECT_EQ(signin_window.load(), GetParam().dismissed ? 0 : GetParam().window);
  EXPECT_EQ(log_.count(std::string("Received phone signin state ") + GetParam().value), 1);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, SignInStateTable,
                         ::testing::Values(SignInStateCase{"1", 1, true}, SignInStateCase{"2", 1, true},
                                           SignInStateCase{"3", 1, false}, SignInStateCase{"1", 0, false},
                                           SignInStateCase{"0", 1, false}));

TEST_F(XmlDispatchTest, WebServerConfigTakesTheDigitsThatAreThere) {
  httpd_cfg_enabled.store(1);
  dispatch_xml_document(request("<WebServerConfig><httpd.enabled>1</httpd.enabled></WebServerConfig>"));
  EXPECT_EQ(httpd_enabled.load(), 1);
  EXPECT_EQ(httpd_cfg_enabled.load(), 1) << "a missing tag leaves its value";
  EXPECT_EQ(httpd_cfg_secured.load(), 0);
  EXPECT_EQ(web_config_received.load(), 1);
  dispatch_xml_document(request(
      "<WebServerConfig><httpd.enabled>x</httpd.enabled><httpd.cfg.enabled>0</httpd.cfg.enabled>"
      "<httpd.cfg.secured>1</httpd.cfg.secured></WebServerConfig>"));
  EXPECT_EQ(httpd_enabled.load(), 0) << "a non-digit reads as 0";
  EXPECT_EQ(httpd_cfg_enabled.load(), 0);
  EXPECT_EQ(httpd_cfg_secured.load(), 1);
  EXPECT_EQ(log_.count("WebServer settings: 1 1 0 "), 1);
  EXPECT_EQ(log_.count("WebServer settings: 0 0 1 "), 1);
}

struct QosCase {
  const char* value;
  int type;
};

void PrintTo(const QosCase& c, std::ostream* os) { *os << "dscp '" << c.value << "'"; }

class QosTable : public XmlDispatchTest, public ::testing::WithParamInterface<QosCase> {};

TEST_P(QosTable, MarksTheMediaSocketWithTheTrafficType) {
  dispatch_xml_document(request(std::string("<QoSDSCPValue>") + GetParam().value + "</QoSDSCPValue>\n"));
  EXPECT_EQ(qos_type_seen, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, QosTable,
                         ::testing::Values(QosCase{"46", 4}, QosCase{"0", 0}, QosCase{"8", 1}, QosCase{"1", 1},
                                           QosCase{"9", 3}, QosCase{"40", 3}, QosCase{"41", 4}, QosCase{"56", 4},
                                           QosCase{"57", 3}, QosCase{"-1", 3}, QosCase{"", 0}));

TEST_F(XmlDispatchTest, QosResultIsLoggedWithTheValueTwice) {
  dispatch_xml_document(request("<QoSDSCPValue>46</QoSDSCPValue>\n"));
  qos_result = -1;
  dispatch_xml_document(request("<QoSDSCPValue>34</QoSDSCPValue>\n"));
  EXPECT_EQ(log_.count("Set DSCP value to 46 (0x2E) is succesfull"), 1);
  EXPECT_EQ(log_.count("Set DSCP value to 34 (0x22) is Failed"), 1);
  qos_type_seen = -1;
  dispatch_xml_document(request("<QoSDSCPValue>1234567890</QoSDSCPValue>\n"));
  EXPECT_EQ(qos_type_seen, -1) << "a value beyond its bound is not taken";
}

TEST_F(XmlDispatchTest, UnknownElementIsLoggedWithTheDocumentUnlessItMayHoldTheKey) {
  dispatch_xml_document(request("<Weather>sunny</Weather>"));
  dispatch_xml_document(request("<Other>inline:" + kKeyA + "</Other>"));
  EXPECT_EQ(log_.count("Unknown XML request from the IP-Phone"), 2);
  EXPECT_EQ(log_.count("<Weather>sunny</Weather>"), 1);
  EXPECT_EQ(log_.count(kKeyA), 0);
  EXPECT_TRUE(take_hid_requests().empty());
}

// A phone that floods documents the dispatch cannot use gets a few lines a second of each kind,
// not one line (and one echo) per document; the lines written after left-out ones say how many
// were left out.
TEST_F(XmlDispatchTest, FloodOfUnusableDocumentsWritesABoundedNumberOfLines) {
  struct Case {
    const char* name;
    std::string document;
    const char* line;
    const char* echo;  // the document's text when it is echoed, else nullptr
  };
  const Case cases[] = {
      {"unknown_element", request("<Weather>sunny</Weather>"), "Unknown XML request from the IP-Phone",
       "<Weather>sunny</Weather>"},
      {"unknown_status", request("<Status>Maybe</Status>"), "Unknown Status received from Phone", nullptr},
      {"malformed_key", key_doc("QUFB"), "Malformed Srtp Key from IP-Phone ignored", nullptr},
  };
  constexpr int kDocuments = 5000;
  constexpr int kSeconds = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log(ZELTO_DBG_WRN);
    platform::ManualClock clock(2000000);
    platform::set_clock(&clock);
    for (int second = 0; second < kSeconds; ++second) {
      for (int i = 0; i < kDocuments / kSeconds; ++i) dispatch_xml_document(c.document);
      clock.advance(1000);
    }
    platform::set_clock(nullptr);
    const int lines = log.count(c.line);
    EXPECT_GE(lines, static_cast<int>(kOutsideInputBurst));
    EXPECT_LE(lines, kSeconds * static_cast<int>(kOutsideInputMaxPerSecond));
    if (c.echo != nullptr) EXPECT_EQ(log.count(c.echo), lines);
    EXPECT_GE(log.count(std::string(c.line) + " ("), 1);
  }
  Soft_device_state.store(PAIRED);
}

// The key split over two reads reaches the dispatch whole, and no part of it is logged.
TEST_F(XmlDispatchTest, KeySplitOverTwoReadsIsTakenAndNeverLogged) {
  log_msg(ZELTO_DBG_WRN, "marker\n");
  const std::string doc = key_doc(kKeyB);
  const std::size_t cut = doc.find("inline:") + 20;
  DocumentSplitter splitter;
  splitter.feed(doc.substr(0, cut), dispatch_xml_document);
  splitter.feed(doc.substr(cut), dispatch_xml_document);
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  EXPECT_EQ(ipp_srtp_key_changed, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ipp_srtp_key), sizeof ipp_srtp_key), std::string(30, 'B'));
  EXPECT_EQ(log_.count(kKeyB.substr(0, 8)), 0);
  EXPECT_EQ(log_.count(kKeyB.substr(30)), 0);
}

}  // namespace
