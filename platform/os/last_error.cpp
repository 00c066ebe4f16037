#include "platform/os/win_types.h"

#include <cerrno>

namespace platform {

namespace {
thread_local Dword last_error = kErrorSuccess;
}

Dword get_last_error() { return last_error; }
void set_last_error(Dword code) { last_error = code; }

Dword error_from_errno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL: return kErrorInvalidParameter;
    default: return static_cast<Dword>(err) + 0x20000000u;  // customer bit: "an errno, unmapped"
  }
}

}  // namespace platform
