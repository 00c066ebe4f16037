#pragma once
// What the media path needs on an IPv4 datagram socket besides ControlSocket's reads: binding to a
// chosen local address, sending one datagram to an address, and waiting for readability beside
// other objects in wait_any.
#include <cstddef>
#include <cstdint>

#include "platform/os/readable_fd.h"

namespace platform {

// bind() to an IPv4 address (network order) and port (host order). 0 or the errno value.
int bind_ipv4(int fd, uint32_t addr_be, uint16_t port);
// One datagram to an IPv4 address (network order) and port (host order), never raising SIGPIPE.
// The bytes sent, or -1 with the errno value in *err.
long send_datagram_to(int fd, const void* data, std::size_t len, uint32_t addr_be, uint16_t port, int* err = nullptr);

}  // namespace platform
