// A real tunnel through Debian's plink to an OpenSSH server of the test's own, in the network
// namespace the test runs in (192.0.2.10 on the loopback device stands for the phone).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/ssh_client.h"
#include "link/transport/ssh_command.h"
#include "link/transport/ssh_host_keys.h"
#include "tests/support/log_capture.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/ssh_server.h"
#include "tests/support/temp_dir.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

using testing_support::LogCapture;
using testing_support::ScopedMachine;
using testing_support::SshServer;

constexpr const char* kPhone = "192.0.2.10";
constexpr uint16_t kControlPort = 24804;
constexpr const char* kGreeting = "PHONE-CONTROL";
constexpr auto kTunnelBound = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(50);

uint32_t phone_be() { return inet_addr(kPhone); }

// A plain TCP listener on the phone's control port that greets each connection.
class ControlListener {
 public:
  ControlListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kControlPort);
    a.sin_addr.s_addr = phone_be();
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        (void)!::send(c, kGreeting, std::strlen(kGreeting), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ControlListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// What a client of 127.0.0.1:6000 receives ("" when the connection is refused or closed at once).
std::string through_tunnel() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kSshLocalPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kTunnelBound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return pred();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The client's pid from the "Creating an SSH tunnel" line.
int client_pid(const std::string& log) {
  const std::string marker = " id: ";
  auto at = log.find("Creating an SSH tunnel (process: ");
  if (at == std::string::npos) return -1;
  at = log.find(marker, at);
  return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + marker.size());
}

class SshTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    server_ = new SshServer(kPhone, kDefaultSshTestPassword());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string kDefaultSshTestPassword() { return kSshDefaultPassword; }

  void SetUp() override {
    if (!server_->possible_here()) GTEST_SKIP() << "no SSH server here: " << server_->why_not();
    ASSERT_TRUE(server_->running()) << "the SSH server did not come up: " << server_->why_not();
    ASSERT_TRUE(listener_.ok());
  }
  void TearDown() override {
    if (pairing_.ssh_process_started.load() != 0) terminate_ssh_client();
  }

  // Starts the tunnel and waits until it carries the greeting, or the bound passes.
  bool tunnel_comes_up() {
    if (create_ssh_tunnel(pairing_, settings_, phone_be(), htons(kControlPort)) != 1) return false;
    return eventually([] { return through_tunnel() == kGreeting; });
  }

  static SshServer* server_;
  PairingSession pairing_;
  // No install folder: the client is the system's.
  Settings settings_;
  ScopedMachine machine_;
  ControlListener listener_;
};

SshServer* SshTunnel::server_ = nullptr;

TEST_F(SshTunnel, FirstContactPinsTheKeyAndBothTunnelsReachThePhoneWithoutShowingThePassword) {
  LogCapture log(ZELTO_DBG_INFO);
  ASSERT_TRUE(tunnel_comes_up()) << log.text();
  EXPECT_EQ(pairing_.ssh_process_started.load(), 1);
  const int pid = client_pid(log.text());
  ASSERT_GT(pid, 0) << log.text();
  const std::string cmdline = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_NE(cmdline.find("Vantile@192.0.2.10"), std::string::npos);
  EXPECT_EQ(cmdline.find(kSshDefaultPassword), std::string::npos);

  // The connection to the phone's SSH port gives the PC's address towards the phone.
  EXPECT_EQ(checkSSH_get_pc_ip_address(pairing_, phone_be(), kSshCheckLogOnly), kSshConnectionFound);
  EXPECT_EQ(pairing_.pc_ip.load(), 0u);
  EXPECT_EQ(checkSSH_get_pc_ip_address(pairing_, phone_be(), kSshCheckStorePcIp), kSshConnectionFound);
  EXPECT_EQ(pairing_.pc_ip.load(), phone_be());  // the phone's address is on this machine's loopback
  EXPECT_TRUE(eventually([] { return !ssh_pinned_host_key(kPhone).empty(); }));
  EXPECT_EQ(ssh_pinned_host_key(kPhone), server_->fingerprint());

  EXPECT_TRUE(terminate_ssh_client());
  pairing_.ssh_process_started.store(0);
  EXPECT_FALSE(terminate_ssh_client());
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped

  // The second tunnel accepts only the kept key.
  ASSERT_TRUE(tunnel_comes_up()) << log.text();
  const int pinned_pid = client_pid(log.text().substr(log.text().rfind("Creating an SSH tunnel")));
  const std::string pinned_cmdline = read_all("/proc/" + std::to_string(pinned_pid) + "/cmdline");
  EXPECT_NE(pinned_cmdline.find(server_->fingerprint()), std::string::npos);
  EXPECT_EQ(pinned_cmdline.find(kSshDefaultPassword), std::string::npos);
  EXPECT_TRUE(terminate_ssh_client());
  pairing_.ssh_process_started.store(0);
  EXPECT_EQ(log.text().find(kSshDefaultPassword), std::string::npos);
  EXPECT_EQ(log.count("Norvex ERR:"), 0) << log.text();
}

TEST_F(SshTunnel, WrongPasswordOrChangedHostKeyLeavesNoTunnel) {
  const struct {
    const char* name;
    const char* password_setting;  // "" keeps the default
    bool pin_other_key;
    const char* client_error;
  } cases[] = {
      {"wrong password", "Not-the-phones-1", false, "Configured password was not accepted"},
      {"changed host key", "", true, "FATAL ERROR: Host key not in manually configured list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine machine;
    if (*c.password_setting != '\0') {
      testing_support::write_machine_settings(machine, std::string("\"SSH_PASSWORD\"=\"") + c.password_setting + "\"");
    }
    if (c.pin_other_key) {
      ASSERT_TRUE(ssh_pin_host_key(kPhone, server_->other_fingerprint()));
    }
    LogCapture log(ZELTO_DBG_INFO);
    ASSERT_EQ(create_ssh_tunnel(pairing_, settings_, phone_be(), htons(kControlPort)), 1);
    EXPECT_TRUE(eventually([&] { return log.count(c.client_error) > 0; })) << log.text();
    // The client may give its reason on a line before its fatal one, which the output reader
    // logs a moment later.
    EXPECT_TRUE(eventually([&] { return log.count("Norvex ERR:") >= 1; })) << log.text();
    EXPECT_EQ(through_tunnel(), "");
    if (*c.password_setting != '\0') {
      EXPECT_EQ(log.text().find(c.password_setting), std::string::npos);
    }
    EXPECT_TRUE(terminate_ssh_client());
    pairing_.ssh_process_started.store(0);
    if (c.pin_other_key) {
      EXPECT_EQ(ssh_pinned_host_key(kPhone), server_->other_fingerprint());
    }
  }
}

}  // namespace
