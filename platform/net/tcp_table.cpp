#include "platform/net/tcp_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace platform {

namespace {

// The kernel's states (include/net/tcp_states.h) in order from 1, as MIB_TCP_STATE numbers.
constexpr Dword kStateFromKernel[] = {
    0,
    kTcpStateEstab,      // TCP_ESTABLISHED
    kTcpStateSynSent,    // TCP_SYN_SENT
    kTcpStateSynRcvd,    // TCP_SYN_RECV
    kTcpStateFinWait1,   // TCP_FIN_WAIT1
    kTcpStateFinWait2,   // TCP_FIN_WAIT2
    kTcpStateTimeWait,   // TCP_TIME_WAIT
    kTcpStateClosed,     // TCP_CLOSE
    kTcpStateCloseWait,  // TCP_CLOSE_WAIT
    kTcpStateLastAck,    // TCP_LAST_ACK
    kTcpStateListen,     // TCP_LISTEN
    kTcpStateClosing,    // TCP_CLOSING
    kTcpStateSynRcvd,    // TCP_NEW_SYN_RECV
};

// Longer than any row the kernel writes (about 150 characters).
constexpr std::size_t kLineMax = 512;

auto sort_key(const TcpRow& r) {
  return std::make_tuple(ntohl(r.local_addr), r.local_port, ntohl(r.remote_addr), r.remote_port);
}

}  // namespace

Dword tcp_state_from_kernel(unsigned kernel_state) {
  if (kernel_state >= std::size(kStateFromKernel)) return 0;
  return kStateFromKernel[kernel_state];
}

Dword read_tcp_table(const std::string& path, std::vector<TcpRow>* rows) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    Dword err = error_from_errno(errno);
    set_last_error(err);
    return err;
  }
  rows->clear();
  char* line = nullptr;
  std::size_t room = 0;
  ssize_t length = 0;
  while ((length = getline(&line, &room, f)) >= 0) {
    // A line is read whole, so that no part of a longer one is taken for a line of its own; a
    // line longer than any row, or one with a zero byte in it, is no row.
    if (static_cast<std::size_t>(length) > kLineMax || std::strlen(line) != static_cast<std::size_t>(length)) continue;
    // "  0: 0100007F:1770 0A02000C:0016 01 ..." — addresses are the raw network-order words
    // printed as numbers of this machine, ports and state in host order.
    unsigned slot, laddr, lport, raddr, rport, state;
    if (std::sscanf(line, " %u: %8X:%4X %8X:%4X %2X", &slot, &laddr, &lport, &raddr, &rport, &state) != 6) continue;
    TcpRow r;
    r.state = tcp_state_from_kernel(state);
    r.local_addr = laddr;
    r.local_port = static_cast<uint16_t>(lport);
    r.remote_addr = raddr;
    r.remote_port = static_cast<uint16_t>(rport);
    rows->push_back(r);
  }
  std::free(line);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    set_last_error(kErrorBadFormat);
    return kErrorBadFormat;
  }
  std::stable_sort(rows->begin(), rows->end(),
                   [](const TcpRow& a, const TcpRow& b) { return sort_key(a) < sort_key(b); });
  return kErrorSuccess;
}

}  // namespace platform
