#pragma once
// A fresh shell program for one test (no window, no open question, no library, no session
// started), installed as the shell program while the scope lives.
#include "shell/shell_program.h"
#include "tests/support/installed_scope.h"

using ShellProgramScope = InstalledScope<ShellProgram, ShellProgram, installed_shell_program, install_shell_program>;
