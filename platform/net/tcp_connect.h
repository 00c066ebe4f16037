#pragma once
// Outgoing IPv4 TCP connections (socket, gethostbyname, inet_addr, connect). A connect gives up
// after a bound instead of waiting for the kernel's own, much longer, retry limit.
#include <cstdint>
#include <string>

namespace platform {

// How long one connect may take before it counts as timed out (the figure Windows gives up at).
inline constexpr uint32_t kTcpConnectTimeoutMs = 21000;
// inet_addr's answer for a text that is no dotted address.
inline constexpr uint32_t kIpv4None = 0xFFFFFFFFu;

// A new blocking IPv4 stream socket, closed on exec. Returns the descriptor, or -1 with the errno
// value in *err.
int tcp_socket(int* err);
// Connects `fd` to `addr_be` (network byte order) : `port` (host order). Returns 0 or an errno
// value; ETIMEDOUT when `timeout_ms` of real time passed. After a failure the same socket may be
// connected again. The bound is real time on purpose: it is the network's time, and a virtual
// program clock must not make a loopback connect give up at once.
int tcp_connect(int fd, uint32_t addr_be, uint16_t port, uint32_t timeout_ms = kTcpConnectTimeoutMs);
// The first IPv4 address of a host name or dotted text, in network byte order. False when the
// name does not resolve to an IPv4 address.
bool resolve_ipv4(const std::string& host, uint32_t* addr_be);
// inet_addr: the dotted text's address in network byte order, kIpv4None when it is none.
uint32_t ipv4_from_text(const std::string& text);

}  // namespace platform
