// Receives of rtnetlink messages (link and address changes) through the network watcher's decoder,
// the input cut into receives at each occurrence of the four bytes "RECV". Every event names an
// interface index the messages carried and a kind the watcher reports.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/net/netlink_watch.h"

namespace {
constexpr std::string_view kReceiveBoundary = "RECV";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  platform::NetlinkWatch watch;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(kReceiveBoundary, start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = all.substr(start, end - start);
    // A buffer of exactly the receive's size (so a read past it is caught), from the allocator and
    // so aligned as the kernel's messages are.
    const std::vector<char> bytes(piece.begin(), piece.end());
    watch.decode(bytes.data(), bytes.size(), [](const platform::NetEvent& e) {
      if (e.kind == platform::NetEventKind::Overrun) __builtin_trap();  // only a failed receive means that
      if (e.ifname.size() >= 4096) __builtin_trap();
    });
    start = end + kReceiveBoundary.size();
  }
  return 0;
}
