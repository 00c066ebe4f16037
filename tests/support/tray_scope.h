#pragma once
// A fresh tray for one test (an empty record, "TaskbarCreated" not registered), installed as the
// tray while the scope lives.
#include "shell/tray.h"
#include "tests/support/installed_scope.h"

using TrayScope =
    InstalledScope<zelto::shell::Tray, zelto::shell::Tray, zelto::shell::installed_tray, zelto::shell::install_tray>;
