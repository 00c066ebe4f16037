#pragma once
// A fresh shell program for one test (no window, no open question, no library, no session
// started), installed as the shell program while the scope lives.
#include "shell/shell_program.h"
#include "tests/support/installed_scope.h"

using ShellProgramScope = InstalledScope<zelto::shell::ShellProgram, zelto::shell::ShellProgram,
                                         zelto::shell::installed_shell_program, zelto::shell::install_shell_program>;
