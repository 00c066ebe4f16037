#pragma once
// The run-long objects Norvex's wiring (shell/winmain.cpp) builds once at start and hands down:
// the supervisor, the window procedure, the tray, the dialogs, the Citrix watcher and the debug
// console take what they touch from here, and the session loop hands its part to every session.
// Everything named here lives until the process ends, so a thread a bounded join left behind
// still finds it.
#include "common/run.h"
#include "common/shell_events.h"
#include "link/pairing/pairing_session.h"
#include "media/media_streams.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/shell_namespace.h"
#include "shell/shell_program.h"
#include "shell/tray.h"
#include "softdev/soft_device.h"

namespace zelto::shell {

struct ShellContext {
  Run run;
  ShellProgram& shell;
  PairingSession& pairing;
  SoftDevice& device;
  MediaStreams& streams;
  // What the session's events become for the user (the shell's DesktopEvents).
  ShellEvents& events;
  Tray& tray;
  PairingDialogs& dialogs;
};

}  // namespace zelto::shell
