// The SSH client's verbose output, line by line (cut at LF, as the reader of its output cuts it),
// through the host-key fingerprint scanner. What it gives back must be a fingerprint taken from
// the line after the header, without blanks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/transport/ssh_host_keys.h"

using namespace zelto::link;

namespace {
constexpr std::string_view kFingerprintPrefix = "SHA256:";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  SshFingerprintScanner scanner;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string line(all.substr(start, end - start));
    const std::optional<std::string> fingerprint = scanner.feed(line);
    if (fingerprint) {
      if (fingerprint->rfind(kFingerprintPrefix, 0) != 0) __builtin_trap();
      if (fingerprint->find_first_of(" \t") != std::string::npos) __builtin_trap();
      if (line.find(*fingerprint) == std::string::npos) __builtin_trap();
    }
    start = end + 1;
  }
  return 0;
}
