/*
 * Sends SIGKILL to a positive process id and reports a vanished process as an invalid parameter.
 */
#include "platform/os/process_kill.h"

#include <signal.h>

#include <cerrno>

namespace platform {

Dword kill_process_by_id(int pid) {
  if (pid <= 0) return kErrorInvalidParameter;
  if (::kill(pid, SIGKILL) == 0) return kErrorSuccess;
  if (errno == ESRCH) return kErrorInvalidParameter;
  return error_from_errno(errno);
}

}  // namespace platform
