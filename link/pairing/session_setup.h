#pragma once
// What a pairing session does between a successful association and the link end: the session's
// events, the plug-in of the emulated device, the worker threads in their fixed order, the
// reception of the phone's messages until the link goes down, and the teardown in its fixed order.
#include <cstdint>

#include "link/link_namespace.h"
#include "link/pairing/session_inputs.h"
#include "softdev/device_events.h"

namespace zelto::link {

// How long the session waits for the playback render thread's set-up.
inline constexpr uint32_t kRenderReadyTimeoutMs = 5000;

// Runs on the session thread after start_assoc_client succeeded, with what `in` holds;
// `phone_addr_be` is the phone's address (network order). Returns when the teardown is done or a set-up step failed;
// the state tells which. `whole_run`: see create_session_events.
void run_session_setup_and_teardown(const SessionInputs& in, uint32_t phone_addr_be, const DeviceEvents* whole_run);

}  // namespace zelto::link
