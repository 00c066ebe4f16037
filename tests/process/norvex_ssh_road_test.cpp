// The tunnel road of the real norvex: a phone whose TLS handshake never completes is reached on the
// next session through plink and the phone's SSH server, and the tunnel ends with the program.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"
#include "tests/support/ssh_road_run.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

constexpr const char* kPhone = "192.0.2.10";
constexpr const char* kPassword = "Road-test-4Kq9";
constexpr const char* kCaFile = "install/caCerts/corvZeltoCaCerts.pem";
// The 2.5 s handshake watchdog takes 0.5 s; the phone's keep-alive every second keeps the 40 s
// (8 s) dead time far away.
constexpr const char* kFastTime = "0.2";
// The phone speaks plain TCP on its control port while announcing the TLS protocol: the PC's
// ClientHello is never answered, so the watchdog ends the handshake. Announcements go on for a
// minute, so that the next session hears the phone again.
constexpr const char* kPhoneOptions =
    "--transport tcp --listen 192.0.2.10 --protocol 2 --announce --announce-from 192.0.2.10 "
    "--announce-interval 0.2 --announce-count 300 --keepalive-interval 1 --status Paired";

TEST(NorvexSshRoad, FailedTlsHandshakeMakesTheNextSessionPairThroughTheTunnel) {
  NorvexMachine m;
  std::filesystem::create_directories(m.path("pki"));
  std::filesystem::create_directories(std::filesystem::path(m.path(kCaFile)).parent_path());
  OpenSslPki pki(m.path("pki"));
  ASSERT_TRUE(pki.ok());
  // With the CA in place the TLS attempt does reach the phone and fails in the handshake itself.
  std::filesystem::copy_file(pki.trusted_ca(), m.path(kCaFile));
  m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n\"Path\"=\"" + m.path("install/") + "\"\n\"SSH_PASSWORD\"=\"" +
                     kPassword + "\"\n");
  auto process = start_ssh_road_run(m, kPhone, kPassword, kPhoneOptions, {{"ZELTO_TIME_SCALE", kFastTime}});
  const auto log = [&] { return read_file(m.log_path()); };
  const auto record = [&] { return read_file(m.path(kPhoneRecord)); };

  ASSERT_TRUE(wait_for_text(m.log_path(), "TCP Starts listening ...")) << log() << read_file(m.output_path());
  ASSERT_TRUE(wait_for_text(m.path(kPhoneRecord), "\"event\": \"associated\"")) << record();
  const std::string l = log();
  const std::vector<std::string> road = {
      "TLS: Error(-1)(-1) creating connection with Tavix(192.0.2.10:24804)",
      "Falling back to SSH on next attempt",
      "discovery thread exit ..... ",
      "Received packet from 192.0.2.10",
      "Creating an SSH tunnel",
      "Soft_device_state ENUMERATING",
      "TCP Starts listening ...",
  };
  std::size_t at = 0;
  for (const std::string& step : road) {
    at = l.find(step, at);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << step << "\n" << l;
  }
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(l, pid, std::regex(R"(Creating an SSH tunnel \(process: \S+ id: (\d+)\))"))) << l;

  UiControlClient ui(m.path(kUiSocket));
  ASSERT_EQ(ui.command("close"), "ok");
  EXPECT_EQ(process->wait(), 0) << log() << read_file(m.output_path());

  // The first connection carried only the unanswered ClientHello; the second, opened by the SSH
  // server for the tunnel, carried the association, and the PC's address came from the tunnel's
  // own connection.
  const std::string r = record();
  const auto on_connection = [&r](int conn, const std::string& text) {
    std::size_t from = 0;
    for (std::size_t end; (end = r.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::string line = r.substr(from, end - from);
      const std::string tag = "\"conn\": " + std::to_string(conn);
      const std::size_t at = line.find(tag);
      const bool whole =
          at != std::string::npos && at + tag.size() < line.size() && !std::isdigit(line[at + tag.size()]);
      if (whole && line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(on_connection(1, "\"wellformed\": false")) << r;
  EXPECT_FALSE(on_connection(1, "\"wellformed\": true")) << r;
  for (const char* text : {"\"element\": \"GruuRequest\"", "\"element\": \"MediaPort\"", "\"event\": \"associated\"",
                           "<ClientIPAddress>192.0.2.10</ClientIPAddress>"}) {
    EXPECT_TRUE(on_connection(2, text)) << text << "\n" << r;
  }
  // sshd logged the forward for the phone's account.
  const std::string sshd = read_file(m.path(kSshRoadServerOutput));
  EXPECT_NE(sshd.find("Accepted password for Vantile"), std::string::npos) << sshd;
  // The client ended with the program, before the phone's side went away.
  const std::string left = read_file(m.path(kSshRoadLeftovers));
  EXPECT_EQ(left.find("plink"), std::string::npos) << "pid " << pid[1] << " still runs:\n" << left;
  EXPECT_NE(left.find("sshd"), std::string::npos) << "the check saw the namespace:\n" << left;
  const std::string end = log();
  const std::size_t ended = end.find("Successfully terminated the SSH client process", at);
  EXPECT_NE(ended, std::string::npos) << end;
  EXPECT_NE(end.find("************ Norvex Exited *************", ended), std::string::npos) << end;
  EXPECT_EQ(end.find(kPassword), std::string::npos) << "the password is never logged";
}

}  // namespace
