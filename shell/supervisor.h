#pragma once
// The worker thread that owns the program's working life: it waits for the virtual bus driver,
// prepares what the sessions share, starts the whole-run threads and runs one pairing session
// after another until the program is to stop.
#include <cstdint>
#include <functional>

#include "platform/os/win_types.h"
#include "shell/shell_context.h"
#include "shell/shell_namespace.h"
#include "softdev/device_events.h"

namespace zelto::shell {

// The bus driver is looked for once and then up to this many more times, a second apart.
inline constexpr int kDriverRetries = 45;
inline constexpr uint32_t kDriverRetryPauseMs = 1000;
// How long the start-up waits for a re-route thread's set-up.
inline constexpr platform::Dword kRerouteReadyTimeoutMs = 15000;
// A session that ends while the program runs is followed by this pause before the next one, so
// that a failure that repeats at once does not restart sessions in a tight loop.
inline constexpr platform::Dword kSessionRestartPauseMs = 1000;

// The routines the supervisor calls out to; tests hand in their own.
// Each thread's routine gets the run `ctx`. `session` runs one pairing session on its own thread
// and gets the whole run's events in re-route mode (nullptr in playback mode); the re-route
// threads get them always.
struct SupervisorHooks {
  std::function<int()> driver_present;
  std::function<void(const ShellContext& ctx, const DeviceEvents* whole_run)> session;
  std::function<void(const ShellContext& ctx, const DeviceEvents& events)> render_thread;
  std::function<void(const ShellContext& ctx, const DeviceEvents& events)> capture_thread;
};
// The real routines.
SupervisorHooks real_supervisor_hooks();

// The supervisor's thread routine for the run `ctx`, with the real routines; `ctx` outlives it.
void zelto_main(const ShellContext& ctx);
// Its working life: the driver's look, the whole-run threads and the session loop, calling out
// through `hooks` (each thread keeps its own copy of the routine it runs); `ctx` outlives every
// thread it starts.
void launch_zelto_threads(const ShellContext& ctx, const SupervisorHooks& hooks);

}  // namespace zelto::shell
