#pragma once
// Fresh pairing dialogs for one test (none open, no address entered), installed as the program's
// while the scope lives.
#include "shell/dialogs/pairing_dialogs.h"
#include "tests/support/installed_scope.h"

using PairingDialogsScope =
    InstalledScope<zelto::shell::PairingDialogs, zelto::shell::PairingDialogs, zelto::shell::installed_pairing_dialogs,
                   zelto::shell::install_pairing_dialogs>;
