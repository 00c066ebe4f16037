// The GRUU and media-port answers of the association in every order and form.
#include "link/pairing/pairing_session.h"
#include "tests/unit/link/association_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;

namespace association_test {
namespace {

// --- GRUU and media port ----------------------------------------------------------------------

struct OrderCase {
  const char* name;
  std::vector<std::string> options;
};

// Each case passes simulator options that change the order, batching or splitting of the phone's
// answers; the expectations stay the same.
class AssociationOrderTest : public AssociationTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AssociationOrderTest, TakesGruuAndMediaPortAndAnnouncesThePc) {
  program_.pc_lock_status.store(1);
  LogCapture log(ZELTO_DBG_DBG);
  // The GRUU and media-port answers are always requested; the case's options come after them.
  const int result = run(joined({"--gruu", kGruu, "--media-port", std::to_string(kMediaPort)}, GetParam().options));
  ASSERT_EQ(result, kAssocAssociated) << log.text();
  EXPECT_EQ(media_.media_port.load(), kMediaPort);
  const GruuHandover g = gruu_now();
  EXPECT_STREQ(g.gruu, kGruu);
  // The GRUU is handed over whole and not yet sent: to_send is its full length, and the offset,
  // report count and send status are at their start.
  EXPECT_EQ(g.to_send, static_cast<int>(std::string(kGruu).size()));
  EXPECT_EQ(g.gruu_valid, 1);
  EXPECT_EQ(g.report_count, 0);
  EXPECT_EQ(g.gruu_send_offset, 0);
  EXPECT_EQ(g.gruu_send_status, NOT_SENT);
  // The phone receives the GRUU and media-port requests and then the three announcements, in this
  // order whatever the answer order.
  EXPECT_EQ(received_elements(record_), joined({"GruuRequest", "MediaPort"}, kAnnouncements));

  // The PC's address is the control connection's own end, and its adapter is recorded.
  const uint32_t pc = pairing_.pc_ip.load();
  unsigned char octets[4];
  // The address bytes are copied in network order, so octets[0] is the first dotted octet, which
  // is 127 on the loopback link.
  std::memcpy(octets, &pc, sizeof octets);
  EXPECT_EQ(octets[0], 127);
  EXPECT_EQ(media_.pc_ip.load(), pc) << "the receive thread binds to the same address";
  EXPECT_NE(record_.find("<ClientIPAddress>" + dotted(pc) + "</ClientIPAddress>"), std::string::npos);
  EXPECT_NE(record_.find("<PCLockStatus>true</PCLockStatus>"), std::string::npos);
  EXPECT_NE(record_.find("<NorvexVersion>4.4.0.0</NorvexVersion>"), std::string::npos);
  // The control connection runs over loopback, so the recorded adapter is "lo".
  EXPECT_EQ(connected_interface(pairing_), "lo");
  EXPECT_EQ(log.count("Connected socket's local IP : " + dotted(pc)), 1);
  EXPECT_EQ(log.count("Notifying PC IP Address " + dotted(pc)), 1);
  EXPECT_EQ(log.count("Received Media Port from IPP is 6123"), 1);
  EXPECT_EQ(log.count(std::string("Received Gruu::") + kGruu), 1);
  EXPECT_EQ(log.count("Seeking Media Port from IPP"), 1);
  // In playback mode the media socket is attached once the media port is known.
  EXPECT_TRUE(media_.media_socket.attached());
}

// The lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Orders, AssociationOrderTest,
                         ::testing::Values(OrderCase{"gruu_first", {"--assoc-order", "gruu-first"}},
                                           OrderCase{"mediaport_first", {"--assoc-order", "mediaport-first"}},
                                           OrderCase{"both_in_one_write", {"--assoc-order", "one-write"}},
                                           OrderCase{"keepalive_before_each_answer", {"--assoc-keepalive"}},
                                           OrderCase{"mediaport_first_with_keepalives",
                                                     {"--assoc-order", "mediaport-first", "--assoc-keepalive"}},
                                           OrderCase{"answers_split_over_writes", {"--split-answers"}},
                                           OrderCase{
                                               "one_write_split_with_keepalive",
                                               {"--assoc-order", "one-write", "--split-answers", "--assoc-keepalive"}}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, EmptyGruuLeavesNoGruuAndStillAssociates) {
  LogCapture log(ZELTO_DBG_DBG);
  EXPECT_EQ(run({"--gruu", "", "--media-port", std::to_string(kMediaPort)}), kAssocAssociated);
  // An empty GRUU element leaves the GRUU invalid and empty, yet the association still completes.
  EXPECT_EQ(gruu_now().gruu_valid, 0);
  EXPECT_EQ(gruu_now().gruu[0], '\0');
  EXPECT_EQ(log.count("IP Phone not signed in, On-behalf of IP-Phone send sign in request to LC"), 1);
  EXPECT_EQ(media_.media_port.load(), kMediaPort);
}

TEST_F(AssociationTest, AudioRerouteModeEndsAfterTheGruuWithoutMediaSocket) {
  // With playback off, no media port is asked for and no media socket is made.
  settings_.PLAYBACK_MODE_EN = 0;
  EXPECT_EQ(run({"--gruu", kGruu}), kAssocAssociated);
  // Re-route mode sends the version and address announcements with empty bodies.
  EXPECT_EQ(received_elements(record_), (std::vector<std::string>{"GruuRequest", "", "", "PCLockStatus"}));
  EXPECT_EQ(gruu_now().gruu_valid, 1);
  EXPECT_FALSE(media_.media_socket.attached());
}

// text is what the simulator sends as the media port; result, port and log_line are what the
// association should give for it.
struct PortCase {
  const char* name;
  const char* text;
  int result;
  uint16_t port;
  const char* log_line;
};

class AssociationPortTest : public AssociationTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(AssociationPortTest, MediaPortTextIsJudged) {
  const PortCase& c = GetParam();
  LogCapture log(ZELTO_DBG_DBG);
  EXPECT_EQ(run({"--media-port", c.text}), c.result);
  EXPECT_EQ(media_.media_port.load(), c.port);
  EXPECT_EQ(log.count(c.log_line), 1) << log.text();
}

// 70000 & 0xFFFF is 4464, the port that is kept and logged. An empty element closes the
// association and leaves the port at 0.
INSTANTIATE_TEST_SUITE_P(Ports, AssociationPortTest,
                         ::testing::Values(PortCase{"empty_element_ends_with_0", "", kAssocClosed, 0,
                                                    "Did not receive the Media Port properly from IPP"},
                                           // Kept to 16 bits as the phone's text has always been converted.
                                           PortCase{"out_of_range_keeps_low_16_bits", "70000", kAssocAssociated,
                                                    70000 & 0xFFFF, "Received Media Port from IPP is 4464"},
                                           PortCase{"ordinary", "5004", kAssocAssociated, 5004,
                                                    "Received Media Port from IPP is 5004"}),
                         [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, PhoneClosingDuringTheGruuExchangeGives0AndResetGivesMinus2) {
  // A phone that closes during the GRUU exchange gives kAssocClosed; a reset during the media-port
  // exchange gives kAssocFailed.
  EXPECT_EQ(run({"--fail-at", "gruu", "--fail-how", "close"}), kAssocClosed);
  // Both runs share one fixture, so the media socket is closed before the second run.
  media_.media_socket.close();
  EXPECT_EQ(run({"--fail-at", "mediaport", "--fail-how", "reset"}), kAssocFailed);
}

}  // namespace
}  // namespace association_test
