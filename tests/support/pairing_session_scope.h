#pragma once
// A fresh pairing session for one test, installed as the program's while the scope lives.
#include "link/pairing/pairing_session.h"
#include "tests/support/installed_scope.h"

using PairingSessionScope =
    InstalledScope<zelto::link::PairingSession, zelto::link::PairingSession, zelto::link::installed_pairing_session,
                   zelto::link::install_pairing_session>;
