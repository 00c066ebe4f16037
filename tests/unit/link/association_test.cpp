// The association against the phone simulator over plain TCP on 127.0.0.2: the pairing-code
// verdicts, the GRUU and media-port answers in every order and form, the connect retries, and
// what reaches the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "link/pairing/association.h"
#include "link/pairing/pair_mode.h"
#include "link/transport/ctl_link.h"
#include "link/transport/link_state.h"
#include "link/netwatch/network_adapter.h"
#include "link/pairing/pairing_inputs.h"
#include "link/pairing/session_flags.h"
#include "link/pairing/session_state.h"
#include "link/xml/xml_requests.h"
#include "platform/os/clock.h"
#include "shell/app_state.h"
#include "shell/window.h"
#include "softdev/hid/hid_queue.h"
#include "tests/support/log_capture.h"
#include "tests/support/phone_sim_process.h"
#include "tests/support/settings_scope.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::LogCapture;
using testing_support::PhoneSimProcess;

constexpr const char* kPhoneAddress = "127.0.0.2";
constexpr const char* kPairCode = "Kq7Zp2Wd";
constexpr const char* kGruu = "sip:desk.user@example.test;opaque=user:epid:Zq81;gruu";
constexpr uint16_t kMediaPort = 6123;

uint32_t address_be(const char* text) { return inet_addr(text); }

std::string dotted(uint32_t addr_be) {
  in_addr a{};
  a.s_addr = addr_be;
  return inet_ntoa(a);
}

// The elements of the documents the phone received, in order ("" for an empty body).
std::vector<std::string> received_elements(const std::string& record) {
  std::vector<std::string> out;
  std::istringstream in(record);
  std::string line;
  const std::string key = "\"element\": ";
  while (std::getline(in, line)) {
    if (line.find("\"event\": \"document\"") == std::string::npos) continue;
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t start = at + key.size();
    if (line.compare(start, 4, "null") == 0) {
      out.emplace_back();
    } else {
      const std::size_t end = line.find('"', start + 1);
      out.push_back(line.substr(start + 1, end - start - 1));
    }
  }
  return out;
}

// The value of a JSON string field "name": "..." in the record (first occurrence).
std::string record_field(const std::string& record, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const std::size_t at = record.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return record.substr(start, record.find('"', start) - start);
}

const std::vector<std::string> kAnnouncements = {"NorvexVersion", "ClientIPAddress", "PCLockStatus"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AssociationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_pair_mode_ = pair_mode.load();
    settings_->PLAYBACK_MODE_EN = 1;
    pair_mode.store(PAIR_MODE_AUTO);
    link_kind.store(LINK_TCP);
    use_ssh_tunnel.store(0);
    pair_error_state.store(PAIR_ERR_NONE);
    force_stop_retry.store(0);
    app_running.store(1);
    media_port.store(0);
    pc_ip.store(0);
    phone_ip.store(0);
    pc_lock_status.store(0);
    reset_gruu();
    set_pair_code(kPairCode);
  }
  void TearDown() override {
    ctl_socket.close();
    media_socket.close();
    setConnectedInterface(nullptr);
    link_kind.store(LINK_NONE);
    use_ssh_tunnel.store(1);
    set_xml_request_sources({});
    set_pair_code("");
    pair_error_state.store(PAIR_ERR_NONE);
    force_stop_retry.store(0);
    app_running.store(1);
    reset_gruu();
    pair_mode.store(saved_pair_mode_);
  }

  static void reset_gruu() {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    gruu_handover = GruuHandover{};
  }
  static GruuHandover gruu_now() {
    std::lock_guard<std::mutex> guard(hid_req_lock);
    return gruu_handover;
  }

  int associate(uint16_t port) { return start_assoc_client(address_be(kPhoneAddress), htons(port)); }

  // Associates with a simulator started with `options`; ends the link so that the simulator's
  // record is complete, and returns the result.
  int run(const std::vector<std::string>& options) {
    PhoneSimProcess sim(options);
    EXPECT_TRUE(sim.wait_ready()) << sim.output();
    const int result = associate(sim.port());
    ctl_socket.close();
    EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
    record_ = sim.record();
    return result;
  }

  SettingsScope settings_;
  int saved_pair_mode_ = 0;
  std::string record_;
};

// --- the pairing-code verdict ---------------------------------------------------------------

struct VerdictCase {
  const char* name;
  std::vector<std::string> options;
  int result;
  int pair_error;
  bool acknowledged;
  const char* log_line;  // an error line the verdict must leave, or ""
};

class AssociationVerdictTest : public AssociationTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(AssociationVerdictTest, VerdictDecidesAndIsAcknowledgedWhenJudged) {
  const VerdictCase& c = GetParam();
  pair_mode.store(PAIR_MODE_MANUAL);
  LogCapture log(ZELTO_DBG_DBG);
  const int result = run(joined({"--media-port", std::to_string(kMediaPort)}, c.options));
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(pair_error_state.load(), c.pair_error);
  std::vector<std::string> expected = {"Passcode"};
  if (c.acknowledged) expected.push_back("PasscodeAck");
  if (c.result == kAssocAssociated) expected = joined(joined(expected, {"GruuRequest", "MediaPort"}), kAnnouncements);
  EXPECT_EQ(received_elements(record_), expected);
  // The simulator checks the request's form; a malformed request would have been refused.
  EXPECT_NE(record_.find("\"passcode_check\": \"ok\""), std::string::npos);
  if (*c.log_line != '\0') {
    EXPECT_EQ(log.count(c.log_line), 1) << log.text();
  }
  if (c.result == kAssocAssociated) {
    EXPECT_EQ(media_port.load(), kMediaPort);
  }
}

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
        VerdictCase{"no_element_counts_as_accepted", {"--passcode", "missing"}, kAssocAssociated, PAIR_ERR_NONE, false, ""},
        VerdictCase{"no_end_tag_counts_as_accepted",
                    {"--passcode", "unterminated"},
                    kAssocAssociated,
                    PAIR_ERR_NONE,
                    false,
                    "Error parsing Passcode/authenticate resp"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, KeepaliveBeforeTheVerdictIsNotTakenForIt) {
  // Taken for the reply, the byte would hold no verdict and so accept a refused code.
  pair_mode.store(PAIR_MODE_MANUAL);
  testing_support::TempDir dir;
  testing_support::write_file(dir / "keepalive.script", "keepalive 1\n");
  EXPECT_EQ(run({"--passcode", "refuse", "--answer-delay", "0.2", "--script-start", "connect", "--script",
                 dir / "keepalive.script"}),
            kAssocFailed);
  EXPECT_EQ(pair_error_state.load(), PAIR_ERR_INVALID_CODE);
  EXPECT_NE(record_.find("\"event\": \"sent\", \"conn\": 1, \"what\": \"keepalive\""), std::string::npos) << record_;
}

TEST_F(AssociationTest, AutomaticPairingSendsNoPasscode) {
  const int result = run({"--media-port", std::to_string(kMediaPort)});
  EXPECT_EQ(result, kAssocAssociated);
  EXPECT_EQ(received_elements(record_), joined({"GruuRequest", "MediaPort"}, kAnnouncements));
}

// --- GRUU and media port ----------------------------------------------------------------------

struct OrderCase {
  const char* name;
  std::vector<std::string> options;
};

class AssociationOrderTest : public AssociationTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(AssociationOrderTest, TakesGruuAndMediaPortAndAnnouncesThePc) {
  pc_lock_status.store(1);
  LogCapture log(ZELTO_DBG_DBG);
  const int result = run(joined({"--gruu", kGruu, "--media-port", std::to_string(kMediaPort)}, GetParam().options));
  ASSERT_EQ(result, kAssocAssociated) << log.text();
  EXPECT_EQ(media_port.load(), kMediaPort);
  const GruuHandover g = gruu_now();
  EXPECT_STREQ(g.gruu, kGruu);
  EXPECT_EQ(g.to_send, static_cast<int>(std::string(kGruu).size()));
  EXPECT_EQ(g.gruu_valid, 1);
  EXPECT_EQ(g.report_count, 0);
  EXPECT_EQ(g.gruu_send_offset, 0);
  EXPECT_EQ(g.gruu_send_status, NOT_SENT);
  EXPECT_EQ(received_elements(record_), joined({"GruuRequest", "MediaPort"}, kAnnouncements));

  // The PC's address is the control connection's own end, and its adapter is recorded.
  const uint32_t pc = pc_ip.load();
  unsigned char octets[4];
  std::memcpy(octets, &pc, sizeof octets);
  EXPECT_EQ(octets[0], 127);
  EXPECT_NE(record_.find("<ClientIPAddress>" + dotted(pc) + "</ClientIPAddress>"), std::string::npos);
  EXPECT_NE(record_.find("<PCLockStatus>true</PCLockStatus>"), std::string::npos);
  EXPECT_NE(record_.find("<NorvexVersion>4.4.0.0</NorvexVersion>"), std::string::npos);
  EXPECT_EQ(connected_interface(), "lo");
  EXPECT_EQ(log.count("Connected socket's local IP : " + dotted(pc)), 1);
  EXPECT_EQ(log.count("Notifying PC IP Address " + dotted(pc)), 1);
  EXPECT_EQ(log.count("Received Media Port from IPP is 6123"), 1);
  EXPECT_EQ(log.count(std::string("Received Gruu::") + kGruu), 1);
  EXPECT_EQ(log.count("Seeking Media Port from IPP"), 1);
  EXPECT_TRUE(media_socket.attached());
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AssociationOrderTest,
    ::testing::Values(OrderCase{"gruu_first", {"--assoc-order", "gruu-first"}},
                      OrderCase{"mediaport_first", {"--assoc-order", "mediaport-first"}},
                      OrderCase{"both_in_one_write", {"--assoc-order", "one-write"}},
                      OrderCase{"keepalive_before_each_answer", {"--assoc-keepalive"}},
                      OrderCase{"mediaport_first_with_keepalives", {"--assoc-order", "mediaport-first", "--assoc-keepalive"}},
                      OrderCase{"answers_split_over_writes", {"--split-answers"}},
                      OrderCase{"one_write_split_with_keepalive", {"--assoc-order", "one-write", "--split-answers",
                                                                  "--assoc-keepalive"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, EmptyGruuLeavesNoGruuAndStillAssociates) {
  LogCapture log(ZELTO_DBG_DBG);
  EXPECT_EQ(run({"--gruu", "", "--media-port", std::to_string(kMediaPort)}), kAssocAssociated);
  EXPECT_EQ(gruu_now().gruu_valid, 0);
  EXPECT_EQ(gruu_now().gruu[0], '\0');
  EXPECT_EQ(log.count("IP Phone not signed in, On-behalf of IP-Phone send sign in request to LC"), 1);
  EXPECT_EQ(media_port.load(), kMediaPort);
}

TEST_F(AssociationTest, AudioRerouteModeEndsAfterTheGruuWithoutMediaSocket) {
  settings_->PLAYBACK_MODE_EN = 0;
  EXPECT_EQ(run({"--gruu", kGruu}), kAssocAssociated);
  // Re-route mode sends the version and address announcements with empty bodies.
  EXPECT_EQ(received_elements(record_), (std::vector<std::string>{"GruuRequest", "", "", "PCLockStatus"}));
  EXPECT_EQ(gruu_now().gruu_valid, 1);
  EXPECT_FALSE(media_socket.attached());
}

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
  EXPECT_EQ(media_port.load(), c.port);
  EXPECT_EQ(log.count(c.log_line), 1) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, AssociationPortTest,
    ::testing::Values(
        PortCase{"empty_element_ends_with_0", "", kAssocClosed, 0, "Did not receive the Media Port properly from IPP"},
        // Kept to 16 bits as the phone's text has always been converted.
        PortCase{"out_of_range_keeps_low_16_bits", "70000", kAssocAssociated, 70000 & 0xFFFF,
                 "Received Media Port from IPP is 4464"},
        PortCase{"ordinary", "5004", kAssocAssociated, 5004, "Received Media Port from IPP is 5004"}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, PhoneClosingDuringTheGruuExchangeGives0AndResetGivesMinus2) {
  EXPECT_EQ(run({"--fail-at", "gruu", "--fail-how", "close"}), kAssocClosed);
  media_socket.close();
  EXPECT_EQ(run({"--fail-at", "mediaport", "--fail-how", "reset"}), kAssocFailed);
}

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
  pair_mode.store(c.mode);
  PhoneSimProcess sim({"--media-port", std::to_string(kMediaPort), "--passcode", "accept", "--fail-at", c.fail_at,
                       "--fail-how", "silence"});
  ASSERT_TRUE(sim.wait_ready()) << sim.output();
  platform::ManualClock clock;
  platform::set_clock(&clock);
  LogCapture log(ZELTO_DBG_DBG);
  auto result = std::async(std::launch::async, [&] { return associate(sim.port()); });
  const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) ctl_socket.kick();  // ends the endless wait, so that the test itself ends
  platform::set_clock(nullptr);
  ASSERT_TRUE(ended) << "the association waits for ever for a silent phone";
  EXPECT_EQ(result.get(), kAssocClosed);
  EXPECT_EQ(clock.now_ms(), static_cast<uint64_t>(kAssocReplyTimeoutMs));
  EXPECT_EQ(log.count("No reply from Tavix within " + std::to_string(kAssocReplyTimeoutMs) + " ms"), 1)
      << log.text();
  EXPECT_EQ(log.count(c.step_line), 1);
  ctl_socket.close();
  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
}

INSTANTIATE_TEST_SUITE_P(
    Silences, AssociationSilenceTest,
    ::testing::Values(
        SilenceCase{"pairing_proof", PAIR_MODE_MANUAL, "passcode",
                    "authentication response failed due to connection termination by Tavix"},
        SilenceCase{"gruu", PAIR_MODE_AUTO, "gruu", "Gruu request response recv 0 bytes"},
        SilenceCase{"media_port", PAIR_MODE_AUTO, "mediaport", "Gruu request response recv 0 bytes"}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

// --- nothing secret in the log --------------------------------------------------------------

TEST_F(AssociationTest, PairingCodeAndProofNeverReachTheLog) {
  pair_mode.store(PAIR_MODE_MANUAL);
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

// --- connect retries --------------------------------------------------------------------------

// A port on the phone's address where nobody listens (bound, so nobody else takes it meanwhile).
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address_be(kPhoneAddress);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct RetryCase {
  const char* name;
  uint32_t playback;
  int force_stop;
  uint16_t running;
  int connects;
  const char* wait_line;  // logged after each failure but the last
};

class AssociationRetryTest : public AssociationTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(AssociationRetryTest, GivesUpWithoutTunnelConnection) {
  const RetryCase& c = GetParam();
  settings_->PLAYBACK_MODE_EN = c.playback;
  force_stop_retry.store(c.force_stop);
  app_running.store(c.running);
  platform::ManualClock clock;
  platform::set_clock(&clock);
  LogCapture log(ZELTO_DBG_DBG);
  ClosedPort closed;
  const int result = associate(closed.port());
  platform::set_clock(nullptr);

  EXPECT_EQ(result, kAssocFailed);
  EXPECT_EQ(log.count("Started the initial Connection...."), 1);
  EXPECT_EQ(log.count(") Connect failed with error 111"), c.connects) << log.text();
  EXPECT_EQ(log.count(c.wait_line), c.connects - 1);
  EXPECT_EQ(clock.sleeps(), static_cast<uint64_t>(c.connects - 1));
  EXPECT_EQ(clock.now_ms(), static_cast<uint64_t>(c.connects - 1) * 1000u);
  EXPECT_EQ(log.count("Tavix is not accepting"), 0);
  EXPECT_FALSE(media_socket.attached());
}

INSTANTIATE_TEST_SUITE_P(
    Retries, AssociationRetryTest,
    ::testing::Values(RetryCase{"playback_five_connects", 1, 0, 1, 5, "Waiting for SSH Server to up on Tavix, "},
                      RetryCase{"reroute_five_connects", 0, 0, 1, 5, "TCP Connect failed with error 111 retry "},
                      RetryCase{"pair_pressed_again_stops_at_once", 1, 1, 1, 1, "Waiting for SSH Server"},
                      RetryCase{"program_ending_stops_at_once", 1, 0, 0, 1, "Waiting for SSH Server"}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, RetryLinesCountTheFailures) {
  platform::ManualClock clock;
  platform::set_clock(&clock);
  LogCapture log(ZELTO_DBG_DBG);
  ClosedPort closed;
  EXPECT_EQ(associate(closed.port()), kAssocFailed);
  platform::set_clock(nullptr);
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(log.count("Waiting for SSH Server to up on Tavix, " + std::to_string(i) + "sec.."), 1);
  EXPECT_EQ(log.count("5sec.."), 0);
}

TEST_F(AssociationTest, TunnelWithoutPcAddressFails) {
  // Through the tunnel the PC's address comes from the SSH client's connection; none is found, so
  // the association fails after its six looks, half a second apart.
  use_ssh_tunnel.store(1);
  link_kind.store(LINK_TLS);  // no TCP connect of its own
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ctl_socket.attach(pair[0]);
  settings_->PLAYBACK_MODE_EN = 0;
  platform::ManualClock clock;
  platform::set_clock(&clock);
  const int result = associate(24804);
  platform::set_clock(nullptr);
  close(pair[1]);
  EXPECT_EQ(result, kAssocFailed);
  EXPECT_EQ(clock.sleeps(), 6u);
  EXPECT_EQ(pc_ip.load(), 0u);
}

}  // namespace
