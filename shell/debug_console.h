#pragma once
// The debug console on standard input, run in console mode: commands that show the session's
// state, change the log level, play requests of the phone towards the UC client and try the
// pairing-code codec, QoS marking and a TLS connection. What each command produced for the record
// is written to "Debug_Logs.txt" beside the log at every prompt.
#include <cstdio>
#include <string>

#include "shell/debug_console_input.h"
#include "shell/shell_context.h"

namespace zelto::shell {

// The thread routine, on `ctx`'s session (`ctx` outlives the thread). Ends on "quit", at the end
// of standard input, or when its thread is asked to stop.
void soft_device_shell(const ShellContext& ctx);

// The prompt loop on `in` for `ctx`'s session, printing to `out`; the mirror file at
// `mirror_path` (empty: none). Returns once "quit" was typed or the input has ended.
void run_debug_console(const ShellContext& ctx, ConsoleInput& in, std::FILE* out, const std::string& mirror_path);

// How long the console waits after its thread starts (program time).
inline constexpr unsigned kConsoleStartDelayMs = 1000;

}  // namespace zelto::shell
