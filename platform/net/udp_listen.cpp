/*
 * Opens a UDP socket on every local IPv4 address at one port, and on failure reports through
 * *stage which step failed, alongside the errno value.
 */
#include "platform/net/udp_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int udp_bind_any(uint16_t port, int* err, int* stage) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    *err = errno;
    *stage = kUdpStageSocket;
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = errno;
    *stage = kUdpStageBind;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform
