#pragma once
// Norvex's process: entry, start-up, message loop and teardown.

namespace zelto::shell {

// Start-up, message loop and teardown; returns the exit code.
int WinMain();
// Work of a termination signal (runs on the signal thread).
void signalHandler(int signo);

}  // namespace zelto::shell
