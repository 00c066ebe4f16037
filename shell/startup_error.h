#pragma once
// Failures before the log exists: nothing the program writes can be seen yet, so the one line
// that says what failed (the folder, the variable, the lock) goes to standard error, where a
// person starting the program from a terminal or the desktop's session log finds it.
#include "shell/shell_namespace.h"

namespace zelto::shell {

// Writes "norvex: <text>\n" on standard error; only the first call of the process writes.
void report_startup_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zelto::shell
