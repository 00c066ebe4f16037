#pragma once
// File operations with the meanings of the Windows calls the program relies on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/os/win_types.h"

namespace platform::fs {

constexpr int kNoFile = -1;
// GetFileSize's failure value.
constexpr uint64_t kInvalidFileSize = 0xFFFFFFFFu;

// CreateFile(GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS): opens the file for writing, creating it
// with `mode` when missing. Returns a descriptor, or kNoFile with the last error set. On success
// the last error tells, as OPEN_ALWAYS does, whether the file was there: kErrorAlreadyExists, or
// 0 when it was created by this call.
int create_or_open(const std::string& path, unsigned mode = 0600);
// CreateFile(GENERIC_READ, OPEN_EXISTING): a descriptor, or kNoFile with the last error set.
int open_existing(const std::string& path);
// ReadFile: one read of at most `len` bytes into `buf`; `got` is the count read. 0 or a system
// error (also set as last error).
Dword read_once(int fd, void* buf, std::size_t len, std::size_t& got);
// GetFileSize: the size of an open file, kInvalidFileSize for kNoFile or a failed query.
uint64_t file_size(int fd);
void close_file(int fd);
// Whether the file can be opened for reading.
bool readable(const std::string& path);
// DeleteFile / MoveFile: 0 on success, else a system error (also set as last error).
Dword remove_file(const std::string& path);
Dword rename_file(const std::string& from, const std::string& to);
// CreateDirectory for every missing folder of the path: 0, kErrorAlreadyExists when the folder
// was there, or another system error.
Dword create_directories(const std::string& path);

// Re-opens standard output onto a file (append or truncate) and returns the stream, or nullptr.
std::FILE* reopen_stdout(const std::string& path, bool append);
// FreeConsole: standard input and output no longer reach the terminal.
void detach_console();
// The standard output stream.
std::FILE* standard_output();

}  // namespace platform::fs
