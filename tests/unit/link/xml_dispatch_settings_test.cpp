// The phone's settings for this PC: web server flags and DSCP marking.
#include "tests/unit/link/xml_dispatch_fixture.h"

using namespace zelto::link;

namespace xml_dispatch_test {
namespace {

// The first document carries only httpd.enabled, so the preset cfg_enabled of 1 must survive. The
// second sets all three values, and its x is read as 0.
TEST_F(XmlDispatchTest, WebServerConfigTakesTheDigitsThatAreThere) {
  pairing_session_->httpd_cfg_enabled.store(1);
  dispatch(request("<WebServerConfig><httpd.enabled>1</httpd.enabled></WebServerConfig>"));
  EXPECT_EQ(pairing_session_->httpd_enabled.load(), 1);
  EXPECT_EQ(pairing_session_->httpd_cfg_enabled.load(), 1) << "a missing tag leaves its value";
  EXPECT_EQ(pairing_session_->httpd_cfg_secured.load(), 0);
  EXPECT_EQ(pairing_session_->web_config_received.load(), 1);
  dispatch(
      request("<WebServerConfig><httpd.enabled>x</httpd.enabled><httpd.cfg.enabled>0</httpd.cfg.enabled>"
              "<httpd.cfg.secured>1</httpd.cfg.secured></WebServerConfig>"));
  EXPECT_EQ(pairing_session_->httpd_enabled.load(), 0) << "a non-digit reads as 0";
  EXPECT_EQ(pairing_session_->httpd_cfg_enabled.load(), 0);
  EXPECT_EQ(pairing_session_->httpd_cfg_secured.load(), 1);
  // One line per document lists httpd_enabled, cfg_enabled and cfg_secured as they stand after it:
  // 1 1 0, then 0 0 1.
  EXPECT_EQ(log_.count("WebServer settings: 1 1 0 "), 1);
  EXPECT_EQ(log_.count("WebServer settings: 0 0 1 "), 1);
}

// One DSCP text and the traffic type the dispatch must hand to the fixture's QoS hook, read back
// through qos_type_seen.
struct QosCase {
  const char* value;
  int type;
};

void PrintTo(const QosCase& c, std::ostream* os) { *os << "dscp '" << c.value << "'"; }

class QosTable : public XmlDispatchTest, public ::testing::WithParamInterface<QosCase> {};

TEST_P(QosTable, MarksTheMediaSocketWithTheTrafficType) {
  dispatch(request(std::string("<QoSDSCPValue>") + GetParam().value + "</QoSDSCPValue>\n"));
  EXPECT_EQ(qos_type_seen, GetParam().type);
}

// The rows pin both sides of each boundary they test: 40 gives 3 but 41 gives 4, 56 gives 4 but 57
// gives 3, and 8 gives 1 but 9 gives 3. Both 0 and the empty text give 0.
INSTANTIATE_TEST_SUITE_P(Dispatch, QosTable,
                         ::testing::Values(QosCase{"46", 4}, QosCase{"0", 0}, QosCase{"8", 1}, QosCase{"1", 1},
                                           QosCase{"9", 3}, QosCase{"40", 3}, QosCase{"41", 4}, QosCase{"56", 4},
                                           QosCase{"57", 3}, QosCase{"-1", 3}, QosCase{"", 0}));

TEST_F(XmlDispatchTest, QosMarksTheStreamsOfTheDocumentsOwnContext) {
  MediaStreams streams;  // a session's own, not the program's
  const LinkContext installed = context();
  // Every member except the streams comes from the installed context, so the pointer check passes
  // only if the hook gets the document's own streams.
  const LinkContext own{installed.run, installed.pairing, installed.device, streams, installed.shell};
  dispatch_link_document(own, request("<QoSDSCPValue>46</QoSDSCPValue>\n"), gates_);
  EXPECT_EQ(qos_streams_seen, &streams);
  EXPECT_EQ(qos_type_seen, 4);
}

TEST_F(XmlDispatchTest, QosResultIsLoggedWithTheValueTwice) {
  dispatch(request("<QoSDSCPValue>46</QoSDSCPValue>\n"));
  // With qos_result at -1 the hook reports failure, so 34 gets the Failed line. Each line shows
  // the value in decimal and in hex, 46 as 0x2E.
  qos_result = -1;
  dispatch(request("<QoSDSCPValue>34</QoSDSCPValue>\n"));
  EXPECT_EQ(log_.count("Set DSCP value to 46 (0x2E) is succesfull"), 1);
  EXPECT_EQ(log_.count("Set DSCP value to 34 (0x22) is Failed"), 1);
  // Because of this preset, the unchanged -1 proves the value past the bound never reached the
  // hook.
  qos_type_seen = -1;
  dispatch(request("<QoSDSCPValue>1234567890</QoSDSCPValue>\n"));
  EXPECT_EQ(qos_type_seen, -1) << "a value beyond its bound is not taken";
}

}  // namespace
}  // namespace xml_dispatch_test
