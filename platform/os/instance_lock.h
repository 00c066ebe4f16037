#pragma once
// Single-instance mutexes ("Global\\NAME"): an exclusive flock on a lock file in the user's
// runtime folder (the session's own when it has one, else the machine's, shared by every user).
// The lock is held by the process until released or until the process ends.
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

  // CreateMutex(owned): `held()` is true when this process now owns the name; when another
  // process owns it, `held()` is false and `already_existed()` true. When neither, no lock could
  // be had at all and last_error() says why.
  static InstanceLock create(std::string_view name);
  bool held() const { return fd_ >= 0; }
  bool already_existed() const { return already_existed_; }
  Dword last_error() const { return error_; }
  // The folder or file that could not be made or opened when no lock could be had ("" else).
  const std::string& failed_path() const { return failed_path_; }
  // ReleaseMutex + CloseHandle: another process may take the name afterwards.
  void release();

 private:
  int fd_ = -1;
  bool already_existed_ = false;
  Dword error_ = 0;
  std::string failed_path_;
};

}  // namespace platform
