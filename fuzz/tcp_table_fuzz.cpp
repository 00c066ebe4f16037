// A kernel TCP table of any content, read as the connection table. Every row comes from a line of
// its own, with a state the table knows, and the rows come sorted.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>

#include "platform/net/tcp_table.h"

namespace {

auto order(const platform::TcpRow& r) {
  return std::make_tuple(ntohl(r.local_addr), r.local_port, ntohl(r.remote_addr), r.remote_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("tcp", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  std::vector<platform::TcpRow> rows;
  const platform::Dword err = platform::read_tcp_table("/proc/self/fd/" + std::to_string(fd), &rows);
  close(fd);
  if (err != 0) __builtin_trap();

  const std::size_t lines = static_cast<std::size_t>(std::count(data, data + size, '\n')) + 1;
  if (rows.size() > lines) __builtin_trap();
  for (const platform::TcpRow& r : rows) {
    if (r.state > platform::kTcpStateDeleteTcb) __builtin_trap();
  }
  if (!std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return order(a) < order(b); })) {
    __builtin_trap();
  }
  return 0;
}
