#pragma once
// Fresh pairing dialogs for one test (none open, no address entered), installed as the program's
// while the scope lives.
#include "shell/dialogs/pairing_dialogs.h"
#include "tests/support/installed_scope.h"

using PairingDialogsScope =
    InstalledScope<PairingDialogs, PairingDialogs, installed_pairing_dialogs, install_pairing_dialogs>;
