/*
 * Binds IPv4 datagram sockets and sends single datagrams. Both use one helper that builds the
 * socket address; it takes the address already in network order and converts only the port.
 */
#include "platform/net/udp_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

namespace {

sockaddr_in ipv4_address(uint32_t addr_be, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr_be;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int bind_ipv4(int fd, uint32_t addr_be, uint16_t port) {
  const sockaddr_in a = ipv4_address(addr_be, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return errno;
  return 0;
}

long send_datagram_to(int fd, const void* data, std::size_t len, uint32_t addr_be, uint16_t port, int* err) {
  const sockaddr_in a = ipv4_address(addr_be, port);
  for (;;) {
    const ssize_t n = ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (n >= 0) return static_cast<long>(n);
    // A send cut short by a signal is retried, so callers never see EINTR.
    if (errno == EINTR) continue;
    if (err != nullptr) *err = errno;
    return -1;
  }
}

}  // namespace platform
