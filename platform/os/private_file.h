#pragma once
// A small file the program keeps for the user beside the per-user settings: read whole, and
// replaced whole and atomically, readable by the user only.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace platform {

// Whether a read follows a symbolic link at the path or refuses it.
enum class Links { Refuse, Follow };

// Reads the whole file into `out` (cleared first). 0; kErrorFileNotFound when there is no file;
// kErrorBadFormat when it is not a regular file or holds more than `max_bytes`; another system
// error when it cannot be read. Never waits: a FIFO, a device or a socket at the path is refused
// without being opened for reading (it is opened non-blocking and looked at first), and a file
// larger than `max_bytes` is refused whole rather than read in part, so that a writer that reads,
// edits and replaces the file never saves a cut-off copy of it. With `why`, a failure also gives a
// phrase naming the file and what is wrong with it ("<path> is a FIFO, not a regular file").
Dword read_private_file(const std::string& path, std::string& out, std::size_t max_bytes, std::string* why = nullptr,
                        Links links = Links::Refuse);

// Replaces the file with `text`: written to a temporary file in the same folder (the folder made,
// readable by the user only, when missing), flushed, given mode 0600 and renamed over the old one,
// so that a reader, or the next run after a crash, sees the old text or the new one whole.
// 0 or a system error.
Dword replace_private_file(const std::string& path, std::string_view text);

// The same replacement for a file that others may read: the file gets `file_mode`, and a missing
// folder is made with `folder_mode`.
Dword replace_file(const std::string& path, std::string_view text, unsigned file_mode, unsigned folder_mode);

}  // namespace platform
