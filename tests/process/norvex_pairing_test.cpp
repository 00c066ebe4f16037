// Pairing sessions of the real norvex against the phone simulator over TLS, with a CA installed in
// the program's folder: automatic pairing, a stored pairing code the phone refuses, a phone that
// falls silent, a segment flooded with announcers, and Exit while no phone has announced itself yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/pairing/passcode.h"
#include "link/pairing/passcode_word.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/process.h"
#include "tests/support/session_harness.h"
#include "tests/support/session_run.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;
using namespace zelto::link;

namespace {

constexpr const char* kCaFile = "install/caCerts/corvZeltoCaCerts.pem";
// 40 s of program time (the keep-alive's dead time) take 6 s; the 2.5 s handshake watchdog then
// still leaves 375 ms, plenty for a loopback handshake on a slow, sanitised build.
constexpr const char* kFastTime = "0.15";
constexpr auto kLogLimit = std::chrono::seconds(20);
constexpr auto kLogPoll = std::chrono::milliseconds(20);
// The flood: self-consistent TLS announcers on 127.0.1.1 and up, none of which listens, and the
// time the phone last paired with may take to pair again while they announce.
constexpr const char* kFloodFirst = "127.0.1.1";
constexpr int kFloodAnnouncers = 254;
constexpr uint16_t kPhoneControlPort = 24804;
constexpr auto kRepairLimit = std::chrono::seconds(30);

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NorvexPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m.path("pki"));
    std::filesystem::create_directories(std::filesystem::path(m.path(kCaFile)).parent_path());
    pki = std::make_unique<OpenSslPki>(m.path("pki"));
    ASSERT_TRUE(pki->ok());
    std::filesystem::copy_file(pki->trusted_ca(), m.path(kCaFile));
    // The install folder is read with its trailing slash, as the installer writes it.
    m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n\"Path\"=\"" + m.path("install/") +
                       "\"\n\"PASSCODE_CACHE_EN\"=dword:00000001\n\"NOTIFY_MSG_EN\"=dword:00000001\n");
  }
  // A TLS phone on 127.0.0.2 signed by the installed CA, plus `options`.
  void start(const std::string& options, const std::map<std::string, std::string>& env = {}) {
    process = start_session_run(m,
                                "--transport tls --cert \"" + pki->good.cert + "\" --key \"" + pki->good.key +
                                    "\" --listen 127.0.0.2 --passcode-check none " + options,
                                env);
  }
  void close_program() {
    UiControlClient ui(m.path(kUiSocket));
    ASSERT_EQ(ui.command("close"), "ok");
    EXPECT_EQ(process->wait(), 0) << log();
  }
  bool log_has(const std::string& text) { return wait_for_text(m.log_path(), text); }
  // Waits until the log holds `text` twice.
  bool wait_for_second(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLogLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string l = log();
      const std::size_t first = l.find(text);
      if (first != std::string::npos && l.find(text, first + 1) != std::string::npos) return true;
      std::this_thread::sleep_for(kLogPoll);
    }
    return false;
  }
  std::string log() const { return read_file(m.log_path()); }
  std::string record() const { return read_file(m.path(kPhoneRecord)); }
  std::string trace() const { return read_file(m.trace_path()); }
  // Whether `lines` appear in the log in this order.
  ::testing::AssertionResult in_order(const std::vector<std::string>& lines) {
    const std::string l = log();
    std::size_t at = 0;
    for (const std::string& line : lines) {
      at = l.find(line, at);
      if (at == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << line << "\n" << l;
    }
    return ::testing::AssertionSuccess();
  }

  NorvexMachine m;
  std::unique_ptr<OpenSslPki> pki;
  std::unique_ptr<ChildProcess> process;
};

TEST_F(NorvexPairing, AnnouncedPhoneIsPairedOverTlsVerifiedByTheInstalledCa) {
  start("--announce --announce-from 127.0.0.2 --announce-interval 0.2 --keepalive-interval 1 --status Paired");
  ASSERT_TRUE(log_has("TCP Starts listening ...")) << log();
  ASSERT_TRUE(wait_for_text(m.path(kPhoneRecord), "\"event\": \"associated\"")) << record();
  close_program();
  const std::string r = record();
  EXPECT_NE(r.find("\"event\": \"handshake\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"event\": \"associated\""), std::string::npos) << r;
  EXPECT_EQ(r.find("\"wellformed\": false"), std::string::npos) << r;
  EXPECT_TRUE(in_order({"Received the Zelto protocol(2)", "Soft_device_state ENUMERATING", "TCP Starts listening ...",
                        "discovery thread exit ..... "}));
  const std::string l = log();
  EXPECT_EQ(l.find("TLS: Error"), std::string::npos) << l;
  EXPECT_EQ(l.find("SSH"), std::string::npos) << "a TLS phone is never tunnelled\n" << l;
}

// Announcers that cannot be paired with (they answer no connection) announce from 254 addresses at
// full rate while the phone drops its link: the phone paired with before is taken again at once,
// and the announcers whose attempts failed are left alone, so the flood cannot keep it away.
TEST_F(NorvexPairing, AFloodOfAnnouncersDoesNotKeepThePhonePairedBeforeFromPairingAgain) {
  // Each connection of the phone ends a few seconds after its association.
  write_file(m.path("drop.txt"), "sleep 3\nclose\n");
  start(
      "--announce --announce-from 127.0.0.2 --announce-interval 0.2 --announce-count 1000000 "
      "--keepalive-interval 1 --status Paired --script \"$W/drop.txt\"");
  ASSERT_TRUE(wait_for_text(m.path(kPhoneRecord), "\"event\": \"associated\"")) << record();

  // The announcers live in the run's network namespace, where norvex listens.
  std::unique_ptr<AnnouncementFlood> flood;
  std::thread([&] {
    const int ns = ::open(("/proc/" + std::to_string(process->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) {
      flood = std::make_unique<AnnouncementFlood>(kFloodFirst, kFloodAnnouncers, kPhoneControlPort);
    }
    if (ns >= 0) ::close(ns);
  }).join();
  ASSERT_NE(flood, nullptr);
  ASSERT_TRUE(flood->ok());
  const auto flood_start = std::chrono::steady_clock::now();
  const int paired_before = count_of(record(), "\"event\": \"associated\"");
  // The link the phone paired on ends under the flood; the next association must come within the bound.
  ASSERT_TRUE(wait_for_text(m.path(kPhoneRecord), "\"event\": \"closed\"")) << record();
  bool paired_again = false;
  while (std::chrono::steady_clock::now() < flood_start + kRepairLimit + std::chrono::seconds(5)) {
    if (count_of(record(), "\"event\": \"associated\"") > paired_before) {
      paired_again = true;
      break;
    }
    std::this_thread::sleep_for(kLogPoll);
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flood_start);
  std::printf("paired again %lld ms after the flood began (%llu announcements sent)\n",
              static_cast<long long>(took.count()), static_cast<unsigned long long>(flood->sent()));
  EXPECT_TRUE(paired_again) << log();
  EXPECT_LT(took, kRepairLimit) << log();
  flood.reset();
  close_program();
}

TEST_F(NorvexPairing, RefusedStoredCodeShowsInvalidPaircodeAndAsksForTheCodeAgain) {
  char code[kPasscodeBytes] = {};
  ASSERT_EQ(encode_passcode("127.0.0.2", code, PASSCODE_KIND_MINUTES), 1);
  m.user_settings(std::string("\"PairMode\"=\"Manual\"\n\"Paircode\"=\"") + code + "\"\n");
  start("--passcode refuse --keepalive-interval 1");
  ASSERT_TRUE(wait_for_text(m.trace_path(), "Invalid Paircode. Please retry")) << log();
  // The error takes the user back to the pairing-code dialog.
  ASSERT_TRUE(wait_for_text(m.trace_path(), "\"name\":\"PairCode\"")) << trace();
  const std::string t = trace();
  EXPECT_LT(t.find("Invalid Paircode. Please retry"), t.find("\"name\":\"PairCode\"")) << t;
  EXPECT_TRUE(in_order({"Launching the discovery thread (PairMode: 2)...", "start_assoc_client failed",
                        "Recvd IDM_PAIR_ERROR_DLG event (1)"}));
  // The manual pairing port, over TLS.
  EXPECT_NE(record().find("\"event\": \"handshake\""), std::string::npos) << record();
  // The session waits for the user: no second attempt on its own.
  EXPECT_EQ(testing_support::read_file(m.log_path()).find("Timer elapsed"), std::string::npos);
  close_program();
  EXPECT_EQ(log().find(code), std::string::npos) << "the code is never logged";
}

TEST_F(NorvexPairing, SilentPhoneIsDroppedByTheKeepAliveTimeOut) {
  start("--announce --announce-from 127.0.0.2 --announce-interval 0.2 --keepalive-interval 0 --connections 1",
        {{"ZELTO_TIME_SCALE", kFastTime}});
  ASSERT_TRUE(log_has("IP-Phone not reachable")) << log();
  ASSERT_TRUE(log_has("discovery thread exit ..... ")) << log();
  EXPECT_TRUE(in_order({"TCP Starts listening ...", "IP-Phone not reachable", "detaching device",
                        "Terminated keepalive thread", "discovery thread exit ..... "}));
  // The link went down from the PC's side.
  ASSERT_TRUE(wait_for_text(m.path(kPhoneRecord), "\"event\": \"closed\"")) << record();
  // The next session is already looking for the phone again.
  ASSERT_TRUE(wait_for_second("Launching the discovery thread")) << log();
  close_program();
}

TEST_F(NorvexPairing, ExitWhileWaitingForAnAnnouncementEndsTheProgram) {
  process = start_session_run(m, "--transport tcp --no-server");
  ASSERT_TRUE(log_has("Waiting for IP-Phone Connection(on UDP).....")) << log();
  close_program();
  EXPECT_TRUE(in_order({"Waiting for IP-Phone Connection(on UDP).....", "discovery thread exit ..... ",
                        "************ Norvex Exited *************"}));
}

}  // namespace
