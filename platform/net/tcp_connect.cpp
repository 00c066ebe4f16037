/*
 * Bounded-time outgoing IPv4 connects plus name and text resolution. tcp_connect makes the socket
 * non-blocking and starts connect. It then waits in finish_connect with poll against a
 * steady-clock deadline and reads the outcome from SO_ERROR. After that it drops a failed attempt
 * with an AF_UNSPEC connect and makes the socket blocking again.
 */
#include "platform/net/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // Skips the second fcntl when the flag already has the wanted value.
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Drops a connect still in progress, so that the socket can be connected again.
void abandon_connect(int fd) {
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  // Whether the old attempt is dropped shows in the next connect; this call's result says nothing.
  (void)::connect(fd, &unspec, sizeof(unspec));
}

// Waits for a non-blocking connect to finish; returns 0 or its errno value.
int finish_connect(int fd, uint32_t timeout_ms) {
  // The deadline is fixed once and the remaining time is recomputed on each pass, so retries after
  // EINTR do not stretch the total. For example, with 21000 ms and an interruption at 5000 ms, the
  // next poll waits about 16000 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof(err);
    // SO_ERROR holds the connect's own outcome: 0 on success, or for example ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

int tcp_socket(int* err) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && err != nullptr) *err = errno;
  return fd;
}

int tcp_connect(int fd, uint32_t addr_be, uint16_t port, uint32_t timeout_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = addr_be;
  if (!set_blocking(fd, false)) return errno;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    err = errno;
    // Both codes mean the connection is still going on asynchronously, so its outcome is waited
    // for rather than returned.
    if (err == EINPROGRESS || err == EINTR) err = finish_connect(fd, timeout_ms);
  }
  if (err != 0) abandon_connect(fd);
  // The result of restoring blocking mode is ignored; the connect's result is what is returned.
  set_blocking(fd, true);
  return err;
}

bool resolve_ipv4(const std::string& host, uint32_t* addr_be) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first result of getaddrinfo is used.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::memcpy(addr_be, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr, sizeof(*addr_be));
  ::freeaddrinfo(found);
  return true;
}

uint32_t ipv4_from_text(const std::string& text) { return ::inet_addr(text.c_str()); }

}  // namespace platform
