#include "platform/os/win_types.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace {
thread_local Dword last_error = kErrorSuccess;
}

Dword get_last_error() { return last_error; }
void set_last_error(Dword code) { last_error = code; }

namespace {

// errno values and the Windows codes they read as; the first row of a code is the errno its
// message is taken from.
struct ErrnoCode {
  int err;
  Dword code;
};
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, kErrorFileNotFound},     {ENOTDIR, kErrorPathNotFound},    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles}, {EACCES, kErrorAccessDenied},     {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},      {EBADF, kErrorInvalidHandle},     {ENOMEM, kErrorNotEnoughMemory},
    {EEXIST, kErrorAlreadyExists},    {EINVAL, kErrorInvalidParameter},
};
// The customer bit: "an errno, unmapped".
constexpr Dword kUnmappedErrno = 0x20000000u;

}  // namespace

Dword error_from_errno(int err) {
  if (err == 0) return kErrorSuccess;
  for (const ErrnoCode& e : kErrnoCodes) {
    if (e.err == err) return e.code;
  }
  return static_cast<Dword>(err) + kUnmappedErrno;
}

std::string error_message(Dword code) {
  int err = 0;
  for (const ErrnoCode& e : kErrnoCodes) {
    if (e.code == code) {
      err = e.err;
      break;
    }
  }
  if (err == 0 && code > kUnmappedErrno) err = static_cast<int>(code - kUnmappedErrno);
  if (err == 0) return "error " + std::to_string(code);
  return std::strerror(err);
}

}  // namespace platform
