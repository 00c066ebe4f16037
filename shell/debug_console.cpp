#include "shell/debug_console.h"

#include "platform/event.h"
#include "platform/thread.h"

// The console's commands work on the session's devices, which do not exist yet; the thread keeps
// its place in the thread table and leaves when asked.
void soft_device_shell() { platform::wait_until_stopped(); }
