#pragma once
// The IPv4 TCP connection table (GetTcpTable, sorted) read from the kernel's text table.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace platform {

// Connection states with the numbers MIB_TCP_STATE gives them.
enum TcpState : Dword {
  kTcpStateClosed = 1,
  kTcpStateListen = 2,
  kTcpStateSynSent = 3,
  kTcpStateSynRcvd = 4,
  kTcpStateEstab = 5,
  kTcpStateFinWait1 = 6,
  kTcpStateFinWait2 = 7,
  kTcpStateCloseWait = 8,
  kTcpStateClosing = 9,
  kTcpStateLastAck = 10,
  kTcpStateTimeWait = 11,
  kTcpStateDeleteTcb = 12,
};

struct TcpRow {
  Dword state = 0;
  uint32_t local_addr = 0;   // network order
  uint16_t local_port = 0;   // host order
  uint32_t remote_addr = 0;  // network order
  uint16_t remote_port = 0;  // host order
};

inline constexpr const char* kKernelTcpTable = "/proc/net/tcp";

// Reads the table at `path` (the kernel's format) into `rows`, sorted as the sorted Windows table
// is: by local address, local port, remote address, remote port, addresses compared as numbers in
// host order. Lines that are not connection rows are passed over. 0 or a system error.
Dword read_tcp_table(const std::string& path, std::vector<TcpRow>* rows);

// The MIB_TCP_STATE number of a kernel TCP state (0 for a number the kernel does not define).
Dword tcp_state_from_kernel(unsigned kernel_state);

}  // namespace platform
