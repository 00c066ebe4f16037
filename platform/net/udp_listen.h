#pragma once
// A UDP socket bound to a port on all local IPv4 addresses (the discovery socket).
#include <cstdint>

namespace platform {

// Creates an IPv4 UDP socket (close-on-exec) bound to INADDR_ANY:`port`. Returns the descriptor,
// or -1 with the errno value in *err and *stage saying what failed (0 socket, 1 bind).
int udp_bind_any(uint16_t port, int* err, int* stage);

inline constexpr int kUdpStageSocket = 0;
inline constexpr int kUdpStageBind = 1;

}  // namespace platform
