#pragma once
// Starting other programs (CreateProcess / ShellExecute): always by absolute path with an argument
// vector, never through a shell, with descriptors closed on exec.
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform {

// Starts `path` with `args` (argv[1..]) and forgets it: the program is reaped by the system, so it
// can outlive no wait of ours. Returns 0, or a system error (also when `path` is not absolute).
Dword spawn_detached(const std::string& path, const std::vector<std::string>& args);

}  // namespace platform
