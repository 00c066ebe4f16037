/*
 * Plays the driver side of a bus node: two SOCK_SEQPACKET listeners named control and data in a
 * temporary folder, whose connections open() accepts once the device handle has connected. Records
 * then travel on the accepted data socket, each send or recv moving one whole record, while the
 * control connection is only held open.
 */
#include "tests/support/test_bus_node.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

// Larger than any reply the device writes (its reply buffer is 1,000,000 bytes).
constexpr std::size_t kReceiveBytes = 1 << 20;
constexpr int kBacklog = 4;

int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, so a path as long as the field is refused
  // rather than cut short.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TestBusNode::TestBusNode() : control_listener_(listen_at(dir_ / "control")), data_listener_(listen_at(dir_ / "data")) {}

TestBusNode::~TestBusNode() {
  close_fd(control_);
  close_fd(data_);
  close_fd(control_listener_);
  close_fd(data_listener_);
}

std::unique_ptr<platform::DeviceHandle> TestBusNode::open() {
  std::unique_ptr<platform::DeviceHandle> handle;
  if (control_listener_ < 0 || data_listener_ < 0) return nullptr;
  if (platform::open_device(path(), handle) != platform::kErrorSuccess) return nullptr;
  // The handle's connections wait in the backlogs until they are accepted here.
  close_fd(control_);
  // Connections from an earlier open() are dropped first, so the node can be opened again.
  close_fd(data_);
  control_ = ::accept4(control_listener_, nullptr, nullptr, SOCK_CLOEXEC);
  data_ = ::accept4(data_listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (control_ < 0 || data_ < 0) return nullptr;
  return handle;
}

bool TestBusNode::send_record(const Bytes& record) {
  ssize_t n;
  do {
    n = ::send(data_, record.data(), record.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(record.size());
}

std::optional<TestBusNode::Bytes> TestBusNode::receive_reply(int timeout_ms) {
  pollfd p{data_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // The 1 MiB buffer is made on the first reply and reused; a SOCK_SEQPACKET recv takes one
  // record, so the buffer must be larger than any reply.
  if (rx_.empty()) rx_.resize(kReceiveBytes);
  ssize_t n;
  do {
    n = ::recv(data_, rx_.data(), rx_.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Zero means the device closed its end; like an error, it gives nullopt.
  if (n <= 0) return std::nullopt;
  return Bytes(rx_.begin(), rx_.begin() + n);
}

bool TestBusNode::reply_waiting() {
  pollfd p{data_, POLLIN, 0};
  // A zero timeout makes this a check that never blocks and consumes nothing.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void TestBusNode::stop_sending() { ::shutdown(data_, SHUT_WR); }

void TestBusNode::allow_records_of(std::size_t bytes) {
  // Asks for twice the record size, e.g. 600,000 bytes for 300,000-byte records; SO_SNDBUFFORCE
  // can pass the system's limit only with privilege, and SO_SNDBUF is asked as well, both results
  // ignored.
  const int size = static_cast<int>(bytes * 2);
  ::setsockopt(data_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  ::setsockopt(data_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace testing_support
