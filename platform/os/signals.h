#pragma once
// Termination signals. The handler's work runs on a signal thread (signalfd), never in signal
// context. Must be installed before any other thread starts, so that every thread inherits the
// blocked mask. SIGPIPE is ignored process-wide.
#include <functional>

namespace platform {

// Blocks SIGTERM, SIGINT and SIGABRT in the calling thread (and so in every thread it starts
// afterwards), ignores SIGPIPE, and starts the signal thread that calls `handler(signo)` for each
// one received. Returns false when the thread cannot be started.
bool start_signal_thread(std::function<void(int)> handler);
// Stops and joins the signal thread (no-op when none runs).
void stop_signal_thread();

}  // namespace platform
