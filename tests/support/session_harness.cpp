/*
 * Provides fake pairing transports that record each hook call as a line of text, and UDP senders
 * that put phone announcements on the loopback discovery port. hooks() gives the session lambdas
 * bound to this FakeTransports. Each lambda appends a line under the mutex, and take_calls()
 * drains them. Announcer and AnnouncementFlood bind their sockets to the source addresses in the
 * constructor. A background thread then sends until the destructor sets stop_, joins the thread
 * and closes the sockets.
 */
#include "tests/support/session_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "link/pairing/announcement.h"
#include "link/pairing/session_hooks.h"
#include "link/pairing/session_inputs.h"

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

SessionHooks FakeTransports::hooks() {
  SessionHooks h;
  h.initiate_tls = [this](const SessionInputs&, const char* host, int port) {
    record("tls " + std::string(host) + ":" + std::to_string(port));
    // When a per-host function is set, it decides the result instead of the fixed tls_result.
    return tls_result_for ? tls_result_for(host) : tls_result;
  };
  h.cleanup_tls = [this](const SessionInputs&) { record("cleanup"); };
  h.create_ssh_tunnel = [this](const SessionInputs&, uint32_t addr_be, uint16_t port_be) {
    // The port arrives in network order and is recorded in host order through ntohs.
    record("ssh " + dotted(addr_be) + ":" + std::to_string(ntohs(port_be)));
    return ssh_result;
  };
  h.start_assoc_client = [this](const SessionInputs&, uint32_t addr_be, uint16_t port_be) {
    record("assoc " + dotted(addr_be) + ":" + std::to_string(ntohs(port_be)));
    if (on_assoc) on_assoc();
    return assoc_result;
  };
  h.run_session = [this](const SessionInputs&, uint32_t addr_be, const DeviceEvents*) {
    record("run " + dotted(addr_be));
    if (on_run) on_run();
  };
  return h;
}

void FakeTransports::record(std::string line) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(std::move(line));
}

std::string FakeTransports::take_calls() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  // Lines are joined with ", " and then cleared, so each call sees only what happened since the
  // previous one; with no calls the result is an empty string.
  for (const std::string& c : calls_) out += (out.empty() ? "" : ", ") + c;
  calls_.clear();
  return out;
}

namespace {

// A UDP socket bound to `addr_be`, or -1.
int bound_socket(uint32_t addr_be) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = addr_be;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The announcement of a phone at `addr_be`.
std::array<uint8_t, kAnnouncementBytes> announcement_of(uint32_t addr_be, uint16_t control_port, uint8_t protocol) {
  std::array<uint8_t, kAnnouncementBytes> datagram{};
  // The address goes in bytes 0 to 3, as given in network order, and the control port in bytes 4
  // and 5, big-endian. The firmware bytes start at kFirmwareAt and the protocol is the last byte;
  // every other byte stays zero.
  std::memcpy(datagram.data(), &addr_be, sizeof addr_be);
  const uint16_t port_be = htons(control_port);
  std::memcpy(datagram.data() + sizeof addr_be, &port_be, sizeof port_be);
  std::copy(kFirmware.begin(), kFirmware.end(), datagram.begin() + kFirmwareAt);
  datagram[kAnnouncementBytes - 1] = protocol;
  return datagram;
}

void send_to_discovery_port(int fd, const std::array<uint8_t, kAnnouncementBytes>& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDiscoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

Announcer::Announcer(const std::string& from, uint16_t control_port, uint8_t protocol) {
  in_addr self{};
  // On a bad address or a failed bind, fd_ stays -1, no thread starts and ok() is false; the
  // destructor then has nothing to join.
  if (inet_pton(AF_INET, from.c_str(), &self) != 1) return;
  fd_ = bound_socket(self.s_addr);
  if (fd_ < 0) return;
  const auto datagram = announcement_of(self.s_addr, control_port, protocol);
  // The datagram is built once and captured by value. stop_ is checked before each send, so the
  // destructor waits at most about one kAnnounceGap.
  thread_ = std::thread([this, datagram] {
    while (!stop_.load()) {
      send_to_discovery_port(fd_, datagram);
      std::this_thread::sleep_for(kAnnounceGap);
    }
  });
}

AnnouncementFlood::AnnouncementFlood(const std::string& first, int count, uint16_t control_port) {
  in_addr start{};
  if (inet_pton(AF_INET, first.c_str(), &start) != 1) return;
  std::vector<std::array<uint8_t, kAnnouncementBytes>> datagrams;
  for (int i = 0; i < count; ++i) {
    const uint32_t addr_be = htonl(ntohl(start.s_addr) + static_cast<uint32_t>(i));
    const int fd = bound_socket(addr_be);
    // A failed bind returns with ok_ false and no thread started; sockets opened before it stay in
    // fds_, and the destructor closes them.
    if (fd < 0) return;
    fds_.push_back(fd);
    datagrams.push_back(announcement_of(addr_be, control_port, kProtocolTls));
  }
  ok_ = true;
  // Rounds follow each other with no pause. sent_ grows by fds_.size() each round, counting
  // attempts rather than confirmed sends.
  thread_ = std::thread([this, datagrams] {
    while (!stop_.load()) {
      for (std::size_t i = 0; i < fds_.size(); ++i) send_to_discovery_port(fds_[i], datagrams[i]);
      sent_.fetch_add(fds_.size());
    }
  });
}

AnnouncementFlood::~AnnouncementFlood() {
  stop_.store(true);
  // The thread is joined before the sockets are closed, so it never sends on a closed descriptor.
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) ::close(fd);
}

Announcer::~Announcer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

int open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // The count includes "." and ".." and the descriptor opendir holds, so it is meaningful as a
  // difference between two calls, not as an absolute number.
  int n = 0;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

}  // namespace testing_support
