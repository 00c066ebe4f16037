#pragma once
// The events of one plug-in of the soft device, made by the session before it plugs the device in
// and handed to every thread it starts for it.
#include "link/link_namespace.h"
#include "softdev/device_events.h"
#include "softdev/soft_device.h"

namespace zelto::link {

// Makes the session's events in their order. In playback mode they are all the session's own. In
// re-route mode the gates and the completions are those of `whole_run`, which zelto_main shares
// with the whole-run audio threads (the render thread consumes and the capture thread fills the
// blocks), and only the interrupt completion is the session's; without `whole_run` the session
// makes them all. A failure logs its line and returns false, after marking `device` unpaired;
// for a completion the link thread cannot run without, the program ends (exit code 1).
bool create_session_events(SoftDevice& device, DeviceEvents& ev, bool playback, const DeviceEvents* whole_run);

}  // namespace zelto::link
