#include "tests/support/session_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "link/pairing/announcement.h"
#include "link/pairing/session_hooks.h"

using namespace zelto::softdev;
using namespace zelto::link;

namespace testing_support {
namespace {

constexpr auto kAnnounceGap = std::chrono::milliseconds(5);
constexpr std::size_t kFirmwareAt = 6;
constexpr std::array<uint8_t, 3> kFirmware = {5, 5, 0};

std::string dotted(uint32_t addr_be) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr_be;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

FakeTransports::FakeTransports() {
  SessionHooks& h = session_hooks();
  h.initiate_tls = [this](const char* host, int port) {
    record("tls " + std::string(host) + ":" + std::to_string(port));
    return tls_result;
  };
  h.cleanup_tls = [this] { record("cleanup"); };
  h.create_ssh_tunnel = [this](uint32_t addr_be, uint16_t port_be) {
    record("ssh " + dotted(addr_be) + ":" + std::to_string(ntohs(port_be)));
    return ssh_result;
  };
  h.start_assoc_client = [this](uint32_t addr_be, uint16_t port_be) {
    record("assoc " + dotted(addr_be) + ":" + std::to_string(ntohs(port_be)));
    if (on_assoc) on_assoc();
    return assoc_result;
  };
  h.run_session = [this](uint32_t addr_be, const DeviceEvents*) {
    record("run " + dotted(addr_be));
    if (on_run) on_run();
  };
}

FakeTransports::~FakeTransports() { reset_session_hooks(); }

void FakeTransports::record(std::string line) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(std::move(line));
}

std::string FakeTransports::take_calls() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  for (const std::string& c : calls_) out += (out.empty() ? "" : ", ") + c;
  calls_.clear();
  return out;
}

Announcer::Announcer(const std::string& from, uint16_t control_port, uint8_t protocol) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  if (inet_pton(AF_INET, from.c_str(), &self.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  std::array<uint8_t, kAnnouncementBytes> datagram{};
  std::memcpy(datagram.data(), &self.sin_addr.s_addr, sizeof self.sin_addr.s_addr);
  const uint16_t port_be = htons(control_port);
  std::memcpy(datagram.data() + sizeof self.sin_addr.s_addr, &port_be, sizeof port_be);
  std::copy(kFirmware.begin(), kFirmware.end(), datagram.begin() + kFirmwareAt);
  datagram[kAnnouncementBytes - 1] = protocol;
  thread_ = std::thread([this, datagram] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop_.load()) {
      ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(kAnnounceGap);
    }
  });
}

Announcer::~Announcer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

int open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

}  // namespace testing_support
