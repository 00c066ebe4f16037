/*
 * Wraps one socket descriptor for an owner thread and any number of other threads. Every I/O call,
 * wait and kick takes lock_ shared, so they run side by side. attach and close take it
 * exclusively, so they wait until every call in progress has returned. kick shuts the socket down,
 * which makes a blocked recv or poll return and so lets that exclusive lock be taken. kicked_ is
 * written under the shared lock while others read it, so every access outside attach goes through
 * std::atomic_ref.
 */
#include "platform/net/control_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/net/socket_qos.h"
#include "platform/os/clock.h"
#include "platform/os/readable_fd.h"

namespace platform {

namespace {
// Converts the nanoseconds left before the deadline into whole milliseconds for poll, always
// rounding up.
constexpr int kNsPerMs = 1000000;
}

ControlSocket::~ControlSocket() { close(); }

void ControlSocket::attach(int fd) {
  // Exclusive, so this waits for in-flight I/O on the old descriptor before closing it. The new
  // descriptor starts unkicked.
  std::unique_lock guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  kicked_ = false;
}

int ControlSocket::kick() {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return ENOTSOCK;
  // Marked before the shutdown: a reader woken by it must already see that it was kicked.
  std::atomic_ref<bool> kicked(kicked_);
  // exchange keeps the prior mark, so a failed shutdown restores exactly that and does not clear a
  // mark left by an earlier kick that succeeded.
  const bool was_kicked = kicked.exchange(true);
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    const int err = errno;
    kicked.store(was_kicked);
    return err;
  }
  return 0;
}

void ControlSocket::close() {
  // kicked_ is left as it is here; only attach clears it.
  std::unique_lock guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ControlSocket::attached() const {
  std::shared_lock guard(lock_);
  return fd_ >= 0;
}

bool ControlSocket::kicked() const {
  std::shared_lock guard(lock_);
  // atomic_ref needs a non-const reference, hence the const_cast on this const member.
  return std::atomic_ref<bool>(const_cast<bool&>(kicked_)).load();
}

int ControlSocket::native() const {
  std::shared_lock guard(lock_);
  return fd_;
}

Dword ControlSocket::add_to_qos_flow(int traffic_type) {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return kErrorInvalidHandle;
  return socket_add_to_qos_flow(fd_, traffic_type);
}

long ControlSocket::send_all(const void* data, std::size_t len, int* err) {
  std::shared_lock guard(lock_);
  if (fd_ < 0) {
    if (err != nullptr) *err = ENOTSOCK;
    return -1;
  }
  const auto* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    // Loops over partial sends: for len 100 with a first send of 60, the next call sends 40 bytes
    // from p + 60. A closed peer yields EPIPE in *err instead of a signal.
    ssize_t n = ::send(fd_, p + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err != nullptr) *err = errno;
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  // On failure, the bytes already sent are not reported.
  return static_cast<long>(len);
}

long ControlSocket::recv_some(void* buf, std::size_t len, int* err) {
  std::shared_lock guard(lock_);
  if (fd_ < 0) {
    if (err != nullptr) *err = ENOTSOCK;
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (err != nullptr) *err = errno;
    return -1;
  }
}

long ControlSocket::recv_from(void* buf, std::size_t len, uint32_t* src_addr_be, uint16_t* src_port, int* err) {
  std::shared_lock guard(lock_);
  if (fd_ < 0) {
    if (err != nullptr) *err = ENOTSOCK;
    return -1;
  }
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    // The kicked mark is checked after every completed receive, so even a real datagram that
    // arrives after a kick is reported as ECONNABORTED.
    if (n < 0 || std::atomic_ref<bool>(kicked_).load()) {
      if (err != nullptr) *err = n < 0 ? errno : ECONNABORTED;
      return -1;
    }
    if (src_addr_be != nullptr) *src_addr_be = from.sin_addr.s_addr;
    if (src_port != nullptr) *src_port = ntohs(from.sin_port);
    return static_cast<long>(n);
  }
}

bool ControlSocket::wait_readable(Dword timeout_ms) {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const bool infinite = timeout_ms == kInfinite;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(infinite ? 0 : clock().real_wait_ns(timeout_ms));
  for (;;) {
    int wait_ms = -1;
    if (!infinite) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      // For example, 1.5 ms left gives (1500000 + 999999) / 1000000 = 2 ms, so poll never returns
      // before the deadline.
      wait_ms = left.count() <= 0 ? 0 : static_cast<int>((left.count() + kNsPerMs - 1) / kNsPerMs);
    }
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // Only the time-out path calls expire_wait. Readiness and poll errors do not.
      clock().expire_wait(timeout_ms);
      return false;
    }
    // A poll error other than EINTR also reports false.
    return false;
  }
}

Dword ControlSocket::wait_readable_or(Waitable& other, Dword timeout_ms) {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return kWaitFailed;
  ReadableFd socket(fd_);
  // other comes first, so index 0 (kWaitObject0) stands for it and index 1 for the socket. The
  // shared lock is held across the whole wait, so the descriptor cannot be closed under it.
  Waitable* waits[] = {&other, &socket};
  return wait_any(waits, timeout_ms);
}

}  // namespace platform
