#pragma once
// A fresh settings object for one test, installed as the program's settings while the scope lives.
#include "common/settings.h"
#include "tests/support/installed_scope.h"

using SettingsScope = InstalledScope<zelto::common::Settings, const zelto::common::Settings,
                                     zelto::common::installed_settings, zelto::common::install_settings>;
