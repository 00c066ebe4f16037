#pragma once
// The shell's user interface as the receiver of the session's events for one test, as the program
// installs it at start-up.
#include "common/shell_events.h"
#include "shell/desktop_events.h"
#include "tests/support/installed_scope.h"

using DesktopEventsScope = InstalledScope<zelto::shell::DesktopEvents, zelto::common::ShellEvents,
                                          zelto::common::installed_shell_events, zelto::common::install_shell_events>;
