#pragma once
// Result codes and constants with the meaning the Windows calls give them, so that callers keep
// their branches and log lines. Only values that some caller interprets are listed.
#include <cstdint>
#include <string>

namespace platform {

using Dword = uint32_t;

// System error codes (GetLastError, registry results).
constexpr Dword kErrorSuccess = 0;
constexpr Dword kErrorFileNotFound = 2;
constexpr Dword kErrorPathNotFound = 3;
constexpr Dword kErrorTooManyOpenFiles = 4;
constexpr Dword kErrorAccessDenied = 5;
constexpr Dword kErrorInvalidHandle = 6;
constexpr Dword kErrorNotEnoughMemory = 8;
constexpr Dword kErrorInvalidParameter = 87;
constexpr Dword kErrorInsufficientBuffer = 122;
constexpr Dword kErrorAlreadyExists = 183;
constexpr Dword kErrorMoreData = 234;
constexpr Dword kErrorNoMoreItems = 259;
constexpr Dword kErrorDatatypeMismatch = 1629;
constexpr Dword kErrorUnsupportedType = 1630;
constexpr Dword kErrorInvalidWindowHandle = 1400;
constexpr Dword kErrorBadFormat = 11;

// Wait results (WaitForMultipleObjects).
constexpr Dword kWaitObject0 = 0;
constexpr Dword kWaitTimeout = 258;
constexpr Dword kWaitFailed = 0xFFFFFFFFu;
constexpr Dword kInfinite = 0xFFFFFFFFu;

// Maps an errno value to the nearest system error code.
Dword error_from_errno(int err);
// A short text for a code, in the words of the system (strerror) where it came from an errno.
std::string error_message(Dword code);

// The calling thread's last system error (GetLastError / SetLastError).
Dword get_last_error();
void set_last_error(Dword code);

}  // namespace platform
