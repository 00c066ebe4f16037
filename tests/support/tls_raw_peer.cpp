#include "tests/support/tls_raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

constexpr int kPollMs = 50;
// A TLS 1.2 record: alert, version 3.3, length 2, level fatal, description unknown_ca (48).
constexpr unsigned char kUnknownCaAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x30};
constexpr int kRecordHeaderBytes = 5;

int bound_socket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits until `fd` is readable or the peer is told to stop.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) return true;
  }
  return false;
}

}  // namespace

TlsRawPeer::TlsRawPeer(Behaviour behaviour) {
  listen_fd_ = bound_socket(&port_);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 4) != 0) {
    port_ = 0;
    return;
  }
  if (behaviour == Behaviour::UnknownCaAlert) server_ = std::thread([this] { serve_alert(); });
}

TlsRawPeer::~TlsRawPeer() {
  stop_.store(true);
  if (server_.joinable()) server_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TlsRawPeer::serve_alert() {
  if (!readable(listen_fd_, stop_)) return;
  const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  unsigned char hello[4096];
  if (readable(conn, stop_) && ::recv(conn, hello, sizeof(hello), 0) >= kRecordHeaderBytes) {
    ::send(conn, kUnknownCaAlert, sizeof(kUnknownCaAlert), MSG_NOSIGNAL);
    // Stay until the client has read the alert and closed.
    while (readable(conn, stop_) && ::recv(conn, hello, sizeof(hello), 0) > 0) {
    }
  }
  ::close(conn);
}

uint16_t tls_unused_port() {
  uint16_t port = 0;
  const int fd = bound_socket(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace testing_support
