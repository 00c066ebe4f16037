#pragma once
// The Citrix session watcher, run when the Citrix library is present and session control is on:
// a disconnect ends a paired session and holds the next pairing until the desktop is connected
// again.
#include <cstdint>

#include "shell/shell_context.h"

namespace zelto::shell {

// Event mask bits of the library's system-event wait.
inline constexpr uint32_t kWfEventConnect = 0x08;
inline constexpr uint32_t kWfEventDisconnect = 0x10;
// Not an event: a wait with this bit releases every wait in progress, each with no event. The
// watcher's stop path uses it, since nothing else ends a wait inside the library.
inline constexpr uint32_t kWfEventFlush = 0x01000000;

// Thread routine. Ends when the library's wait fails, or when its worker is asked to stop: the
// request is turned into a flush of the library's waits, so the routine returns promptly. A
// disconnect ends `ctx`'s session; `ctx` outlives the thread.
void vdi_session_events_thread(const ShellContext& ctx);

}  // namespace zelto::shell
