#pragma once
// The file behind each hive and how it is read, shared by the registry calls and the report of
// what is wrong with a file. Private to platform/os/registry*.cpp.
#include <string>

#include "platform/os/registry.h"

namespace platform {

struct HiveFile {
  std::string path;
  std::string dir;
  unsigned file_mode;
  unsigned dir_mode;
};

HiveFile hive_file(Hive hive);
// The file's bytes as stored; 0 or a system error code.
long read_hive_text(const HiveFile& f, std::string& text);
// RegGetValue's type restriction for a stored value: 0, kErrorUnsupportedType or
// kErrorDatatypeMismatch.
long check_restriction(Dword flags, Dword type, size_t bytes);

}  // namespace platform
