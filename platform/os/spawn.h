#pragma once
// Starting other programs (CreateProcess / ShellExecute): always by absolute path with an argument
// vector, never through a shell, with descriptors closed on exec.
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace platform {

// Starts `path` with `args` (argv[1..]) and forgets it: the program is reaped by the system, so it
// can outlive no wait of ours. Returns 0, or a system error (also when `path` is not absolute).
// The program shares our standard input, output and error.
Dword spawn_detached(const std::string& path, const std::vector<std::string>& args);

// The standard descriptors of a started program (STARTF_USESTDHANDLES): open descriptors of ours,
// or kNoStdHandle, which gives the program /dev/null there.
inline constexpr int kNoStdHandle = -1;
struct StdHandles {
  int input = kNoStdHandle;
  int output = kNoStdHandle;
  int error = kNoStdHandle;
};
// As above, with the program's standard descriptors set to `std_handles`.
Dword spawn_detached(const std::string& path, const std::vector<std::string>& args, const StdHandles& std_handles);

}  // namespace platform
