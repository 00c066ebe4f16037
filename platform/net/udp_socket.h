#pragma once
// IPv4 datagram sockets and the small per-socket queries the phone link needs on its sockets.
#include <cstdint>

namespace platform {

// A new unbound IPv4 UDP socket, closed on exec. Returns the descriptor, or -1 with the errno value
// in *err.
int udp_socket(int* err);
// The local end of a bound or connected IPv4 socket: address (network order) and port (host
// order). Returns 0 or an errno value; the outputs are untouched on failure.
int local_ipv4_endpoint(int fd, uint32_t* addr_be, uint16_t* port);
// Turns Nagle's algorithm off on a TCP socket. Returns 0 or an errno value.
int set_tcp_nodelay(int fd);

}  // namespace platform
