#pragma once
// Who is at the other end of a TCP connection, when that end is a socket of this machine (of the
// caller's network namespace): the kernel's socket diagnostics (sock_diag) look the peer's socket
// up by the connection's two addresses and ports and name the user that owns it.
#include <cstdint>
#include <optional>

namespace platform {

struct TcpPeerOwner {
  // The peer's socket was found among this machine's sockets.
  bool on_this_machine = false;
  // Its owner; none when the socket is found but owned by nobody any more (closed, waiting out
  // TIME_WAIT, where the kernel reports user 0).
  std::optional<uint32_t> uid;
};

// For a connected IPv4 TCP socket `fd`; the peer's socket may be an IPv4 one or an IPv6 one connected
// through a v4-mapped address. An error of the lookup itself gives on_this_machine false
// and `*err` its errno value (0 when the peer simply is not here).
TcpPeerOwner tcp_peer_owner(int fd, int* err);

}  // namespace platform
