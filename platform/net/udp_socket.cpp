/*
 * Creates unbound IPv4 UDP sockets and reads or sets options on existing sockets, each call
 * reporting failure as an errno value.
 */
#include "platform/net/udp_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

int udp_socket(int* err) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  // err may be null when the caller does not need the reason.
  if (fd < 0 && err != nullptr) *err = errno;
  return fd;
}

int local_ipv4_endpoint(int fd, uint32_t* addr_be, uint16_t* port) {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
  // A socket of another family is refused, since only a sockaddr_in is read back.
  if (local.sin_family != AF_INET) return EAFNOSUPPORT;
  if (addr_be != nullptr) *addr_be = local.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(local.sin_port);
  return 0;
}

int set_tcp_nodelay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : errno;
}

}  // namespace platform
