#pragma once
// A fresh program for one test (running, no thread in its table, nothing reported by the desktop),
// installed as the program while the scope lives.
#include "common/program.h"
#include "tests/support/installed_scope.h"

using ProgramScope = InstalledScope<zelto::common::Program, zelto::common::Program, zelto::common::installed_program,
                                    zelto::common::install_program>;
