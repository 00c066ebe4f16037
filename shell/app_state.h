#pragma once
// Program-wide values of Norvex's entry and supervisor; what the session's modules share with
// them is in common/program.h.
#include "common/program.h"
#include "shell/shell_namespace.h"
#include "shell/shell_program.h"

namespace zelto::shell {

// Names of the events, mutex and window class.
inline constexpr const char* kShutdownEventName = "Local\\CORVALA_ZELTO_SHUTDOWN_EVENT";
inline constexpr const char* kInstanceMutexName = "Global\\CORVALA_ZELTO_APP";

}  // namespace zelto::shell
