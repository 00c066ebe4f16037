#pragma once
// Ending a process by its id (OpenProcess + TerminateProcess), with the strongest signal.
#include "platform/os/win_types.h"

namespace platform {

// Kills the process `pid` at once. 0, or a system error: kErrorInvalidParameter for an id of 0 or
// less (those would reach whole process groups) and for an id no process has (as OpenProcess
// reports it), kErrorAccessDenied when the process is not ours to end.
Dword kill_process_by_id(int pid);

}  // namespace platform
