#pragma once

#include "link/link_namespace.h"
#include "link/pairing/session_inputs.h"
#include "softdev/device_events.h"

namespace zelto::link {

// One pairing session, run on its own thread by the supervisor's session loop with what `in`
// holds. `whole_run`: in re-route mode the events the session's link thread shares with the
// whole-run audio threads (nullptr: the session makes its own, as in playback mode).
void discovery_server(const SessionInputs& in, const DeviceEvents* whole_run);

}  // namespace zelto::link
