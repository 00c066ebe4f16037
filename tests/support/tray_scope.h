#pragma once
// A fresh tray for one test (an empty record, "TaskbarCreated" not registered), installed as the
// tray while the scope lives.
#include "shell/tray.h"
#include "tests/support/installed_scope.h"

using TrayScope = InstalledScope<Tray, Tray, installed_tray, install_tray>;
