#pragma once
// Norvex's process: entry, start-up, message loop and teardown. This is where the run-long
// objects are built, once, and handed to everything below.
#include "common/program.h"
#include "shell/shell_namespace.h"
#include "shell/shell_program.h"

namespace zelto::shell {

// Start-up, message loop and teardown of `program`, with `shell` filled by the entry; returns the
// exit code. Both live until the process ends.
int WinMain(Program& program, ShellProgram& shell);
// Work of a termination signal (runs on the signal thread): stops `program` and ends `shell`'s
// message loop.
void signalHandler(Program& program, ShellProgram& shell, int signo);

}  // namespace zelto::shell
