#pragma once
// A fresh pairing session for one test, installed as the program's while the scope lives.
#include "link/pairing/pairing_session.h"
#include "tests/support/installed_scope.h"

using PairingSessionScope =
    InstalledScope<PairingSession, PairingSession, installed_pairing_session, install_pairing_session>;
