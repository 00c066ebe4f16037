/*
 * Thin wrappers over POSIX socket, poll and file calls that report failure as a return of -1 or an
 * errno value. A server makes listeners with tcp_listen or seqpacket_listen, feeds their
 * descriptors and its connections to poll_entries, takes new connections with accept_peer when a
 * listener is readable, and moves bytes with send_now and recv_now when connections are ready.
 * EINTR is retried inside each call, while EAGAIN is handed back so the caller can return to its
 * poll loop.
 */
#include "platform/net/socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr int kOn = 1;
constexpr std::size_t kReadChunk = 4096;

// Reads errno when called, so it must come straight after the failing call; the listeners save
// errno before close() for the same reason.
int fail(int* err) {
  if (err != nullptr) *err = errno;
  return -1;
}

}  // namespace

int tcp_listen(uint32_t addr_be, uint16_t port, int backlog, int* err) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(err);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr_be;
  sa.sin_port = htons(port);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof kOn) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    // Saved before close(), which may overwrite errno.
    const int e = errno;
    close(fd);
    if (err != nullptr) *err = e;
    return -1;
  }
  return fd;
}

int seqpacket_listen(const std::string& path, int backlog, int* err) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The test is strict so that the terminating zero, copied by the memcpy below with size()+1
  // bytes, still fits in sun_path.
  if (path.size() >= sizeof sa.sun_path) {
    if (err != nullptr) *err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Its result is ignored. Removing a leftover file lets bind succeed instead of failing with
  // EADDRINUSE.
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(err);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    const int e = errno;
    close(fd);
    if (err != nullptr) *err = e;
    return -1;
  }
  return fd;
}

uint16_t listening_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // A Unix listener has no port and also yields 0 here.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
  return ntohs(sa.sin_port);
}

int accept_peer(int listener, uint32_t* peer_addr_be, uint16_t* peer_port, int* err) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd;
  // Only EINTR is retried. EAGAIN, meaning no connection is pending, ends the loop with -1 in
  // *err.
  do {
    fd = accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err);
  uint32_t addr = 0;
  uint16_t port = 0;
  // Any family other than AF_INET, such as a Unix peer, leaves both address and port 0.
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    addr = in->sin_addr.s_addr;
    port = ntohs(in->sin_port);
  }
  if (peer_addr_be != nullptr) *peer_addr_be = addr;
  if (peer_port != nullptr) *peer_port = port;
  return fd;
}

int stream_socket_pair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return errno;
  return 0;
}

int set_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

long send_now(int fd, const void* data, std::size_t len, int* err) {
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the call from blocking even on a descriptor made blocking by
    // set_blocking. MSG_NOSIGNAL turns a closed peer into EPIPE.
    n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(err);
  return n;
}

long recv_now(int fd, void* buf, std::size_t len, int* err) {
  ssize_t n;
  do {
    n = recv(fd, buf, len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(err);
  return n;
}

void close_socket(int fd) {
  if (fd >= 0) close(fd);
}

int poll_entries(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<pollfd> fds(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    short events = 0;
    if (entries[i].want_read) events |= POLLIN;
    if (entries[i].want_write) events |= POLLOUT;
    fds[i] = {entries[i].fd, events, 0};
  }
  const int n = poll(fds.data(), fds.size(), timeout_ms);
  // An interruption counts as a time-out (0), so the caller simply polls again.
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const short r = fds[i].revents;
    entries[i].readable = (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    entries[i].writable = (r & (POLLOUT | POLLERR)) != 0;
  }
  return n;
}

std::string ipv4_text(uint32_t addr_be) {
  in_addr a{};
  a.s_addr = addr_be;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int write_attribute(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // A short write gives EIO, since an attribute file takes the command in one write. For example,
  // 1 byte written of "up\n" returns EIO.
  const int e = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  close(fd);
  return e;
}

int read_text_file(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      return e;
    }
    // A read of 0 is end of file. Any size is appended in 4096-byte chunks.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return 0;
}

}  // namespace platform
