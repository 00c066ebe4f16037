#pragma once
// A fresh logger for one test (no stream, level 0 unless set), installed while the scope lives.
#include "common/log.h"
#include "tests/support/installed_scope.h"

using LoggerScope = InstalledScope<zelto::common::Logger, zelto::common::Logger, zelto::common::installed_logger,
                                   zelto::common::install_logger>;
