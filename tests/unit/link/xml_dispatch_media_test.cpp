// Media sessions and the phone's SRTP key.
#include "softdev/soft_device.h"
#include "tests/unit/link/xml_dispatch_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;
using namespace zelto::link;

namespace xml_dispatch_test {
namespace {

// spk and mic set the plugged-in session's speaker and microphone activity; the before and after
// pairs are pb_session_ok and mic_session_ok around the dispatch, and new_stream is the expected
// rtp_new_stream.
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
  host_->spk_active.store(c.spk);
  host_->mic_active.store(c.mic);
  media_->pb_session_ok.store(c.pb_before);
  media_->mic_session_ok.store(c.mic_ok_before);
  dispatch(request(c.body));
  EXPECT_EQ(media_->pb_session_ok.load(), c.pb_after);
  EXPECT_EQ(media_->mic_session_ok.load(), c.mic_ok_after);
  EXPECT_EQ(media_->rtp_new_stream.load(), c.new_stream);
  // Every row names a log line, so the count check always runs.
  EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  EXPECT_TRUE(take_hid_requests().empty());
}

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// PBDone sets playback only while the speaker is active, and MICDone sets the microphone flag only
// while the microphone is active; otherwise each logs that it is ignored. PBFail, MICFail and
// Pause clear their flag from 1 to 0, and Resume sets playback and rtp_new_stream to 1.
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

// The first key is stored and flagged as changed; the test expects thirty 'A' octets.
TEST_F(XmlDispatchTest, PhoneSrtpKeyChangedThenUnchanged) {
  host_->mic_active.store(1);
  dispatch(key_doc(kKeyA));
  const PhoneSrtpKeyView first = phone_key();
  EXPECT_EQ(first.changed, 1);
  EXPECT_EQ(std::string(first.key.begin(), first.key.end()), std::string(30, 'A'));
  uint8_t taken[kSrtpKeyOctets];
  // Taking the key as the receive side would clears the pending change, so the second identical
  // key reports changed as 0 and logs the unchanged line. The key text itself never reaches the
  // log.
  EXPECT_TRUE(media_->srtp_keys.take_phone_srtp_key(false, taken));  // the receive side took it
  EXPECT_EQ(media_->ipp_srtp_key_received.load(), 1);
  dispatch(key_doc(kKeyA));
  EXPECT_EQ(phone_key().changed, 0);
  EXPECT_EQ(log_.count("TX SRTP Key change is detected"), 1);
  EXPECT_EQ(log_.count("TX SRTP Key is not changed. Using the old SRTP session"), 1);
  EXPECT_EQ(log_.count("Received Srtp Key from IP-Phone"), 2);
  EXPECT_EQ(log_.count(kKeyA), 0);
}

// With the microphone left inactive the key is still stored and flagged as changed, but
// ipp_srtp_key_received stays 0, unlike the previous test.
TEST_F(XmlDispatchTest, PhoneSrtpKeyWithoutMicrophoneIsNotMarkedReceived) {
  dispatch(key_doc(kKeyB));
  EXPECT_EQ(phone_key().changed, 1);
  EXPECT_EQ(media_->ipp_srtp_key_received.load(), 0);
}

class MalformedKeyTable : public XmlDispatchTest, public ::testing::WithParamInterface<std::string> {};

// Every malformed value leaves the key all zeros and unflagged, and no fragment of the key text is
// logged.
TEST_P(MalformedKeyTable, IsLoggedAndIgnoredWithoutItsText) {
  host_->mic_active.store(1);
  dispatch(request("<IppSrtpKey>\n" + GetParam() + "\n</IppSrtpKey>"));
  const PhoneSrtpKeyView key = phone_key();
  EXPECT_EQ(key.changed, 0);
  EXPECT_EQ(std::count(key.key.begin(), key.key.end(), 0), 30);
  EXPECT_EQ(media_->ipp_srtp_key_received.load(), 0);
  // Only the "key=" row lacks the prefix, so it is dropped without the malformed-key log line.
  const bool has_inline = GetParam().find("inline:") != std::string::npos;
  EXPECT_EQ(log_.count("Malformed Srtp Key from IP-Phone ignored"), has_inline ? 1 : 0);
  EXPECT_EQ(log_.count("QUFB"), 0);
}

// The rows are one character short, one character long, a '*' at position 20, a padded value, no
// "inline:" prefix, and an empty value after the prefix.
INSTANTIATE_TEST_SUITE_P(Dispatch, MalformedKeyTable,
                         ::testing::Values("inline:" + kKeyA.substr(1), "inline:" + kKeyA + "Q",
                                           "inline:" + kKeyA.substr(0, 20) + "*" + kKeyA.substr(21),
                                           "inline:QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQ===", "key=" + kKeyA,
                                           "inline:"));

// A line feed before TRUE still parses as TRUE. Each document logs its value line and also the
// generic receipt line, which therefore counts 2.
TEST_F(XmlDispatchTest, SrtpEncryptionSwitch) {
  dispatch(request("<SRTPEncryption>\nTRUE</SRTPEncryption>"));
  EXPECT_EQ(media_->srtp_encryption.load(), 1);
  dispatch(request("<SRTPEncryption>FALSE</SRTPEncryption>"));
  EXPECT_EQ(media_->srtp_encryption.load(), 0);
  EXPECT_EQ(log_.count("Received SRTPEncryption (TRUE)"), 1);
  EXPECT_EQ(log_.count("Received SRTPEncryption (FALSE)"), 1);
  EXPECT_EQ(log_.count("Received SRTPEncryption from IP-Phone"), 2);
}

}  // namespace
}  // namespace xml_dispatch_test
