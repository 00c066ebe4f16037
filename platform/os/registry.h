#pragma once
// The registry as two text files in the Windows registry export format:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Corvala\Corvala Zelto Vevivuzir]
//   "LOG_LEVEL"=dword:00000003
//   "Path"="/opt/corvala"
//   "Blob"=hex:01,02,03,04
//
// HKEY_LOCAL_MACHINE is paths::machine_registry_file(), HKEY_CURRENT_USER is
// paths::user_registry_file() (kept at mode 0600). Key paths compare without regard to case and
// to a trailing backslash, value names without regard to case. Writes replace the file
// atomically (temporary file and rename). Results are the Windows registry results: 0, 2 (key or
// value not found), 234 (buffer too small), 1630 (type not accepted), 1629 (binary of wrong size
// for a DWORD read).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/win_types.h"

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

// Value types.
constexpr Dword kRegNone = 0;
constexpr Dword kRegSz = 1;
constexpr Dword kRegExpandSz = 2;
constexpr Dword kRegBinary = 3;
constexpr Dword kRegDword = 4;
constexpr Dword kRegMultiSz = 7;
constexpr Dword kRegQword = 11;

// RegGetValue type restrictions.
constexpr Dword kRrfRtRegNone = 0x00000001;
constexpr Dword kRrfRtRegSz = 0x00000002;
constexpr Dword kRrfRtRegExpandSz = 0x00000004;  // returned as stored, not expanded
constexpr Dword kRrfRtRegBinary = 0x00000008;
constexpr Dword kRrfRtRegDword = 0x00000010;
constexpr Dword kRrfRtRegMultiSz = 0x00000020;
constexpr Dword kRrfRtRegQword = 0x00000040;
constexpr Dword kRrfRtDword = kRrfRtRegBinary | kRrfRtRegDword;  // binary accepted when 4 bytes
constexpr Dword kRrfRtQword = kRrfRtRegBinary | kRrfRtRegQword;  // binary accepted when 8 bytes
constexpr Dword kRrfRtAny = 0x0000FFFF;

// RegGetValueA. `data` may be null to ask for the size. On input *size is the buffer size; on
// output the bytes written, or, with kErrorMoreData, the bytes needed. String values are returned
// with their terminating zero (added when the stored text has none).
long reg_get_value(Hive hive, std::string_view key_path, std::string_view value_name, Dword flags, Dword* type,
                   void* data, Dword* size);

// RegOpenKeyEx + RegSetValueEx + RegCloseKey on an existing key: the key is never created here.
// Returns 0 or kErrorFileNotFound (no such key, or no file at all), kErrorInvalidParameter (a
// name or key path with a line end or NUL, which the text format cannot hold) or another error
// from writing the file. Every other line of the file is kept as it was.
long reg_set_value(Hive hive, std::string_view key_path, std::string_view value_name, Dword type, const void* data,
                   Dword size);

// Whether the key exists (RegOpenKeyEx without the write). A key also exists when only keys below
// it have sections in the file.
long reg_open_key(Hive hive, std::string_view key_path);

// Installer-side helpers (tests, demo, packaging): create the key if missing, then set the value.
long reg_create_key(Hive hive, std::string_view key_path);

// What keeps a person's settings in the hive's file from being read, one line each, naming the
// file and, where a line of it is to blame, the line's number and text: a file that cannot be
// read, is empty or is UTF-16 without its byte order mark; lines that are no key, value or
// comment; a key written with doubled backslashes; the key `key_path` missing. Empty when the
// file is sound.
std::vector<std::string> reg_file_problems(Hive hive, std::string_view key_path);
// Why the stored value cannot be read with the type restriction `flags` (a string where a dword
// belongs, binary data of the wrong size), naming the file, the line and the value; "" when the
// value is not there or is accepted.
std::string reg_value_problem(Hive hive, std::string_view key_path, std::string_view value_name, Dword flags);

// A value a program reads, with the type restriction it reads it with.
struct ReadValue {
  Hive hive;
  const char* name;
  Dword flags;
};
// Everything above for a program's settings under `key_path`: the problems of each hive's file
// its values live in (each file once, in the order the values name them), then each value's.
std::vector<std::string> settings_problems(std::string_view key_path, std::span<const ReadValue> values);

}  // namespace platform
