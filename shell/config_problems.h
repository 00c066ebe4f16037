#pragma once
// The settings files are written by people: before the configuration is read, every reason a
// setting of theirs would not be taken (the file, a line of it, a value of the wrong type) gets an
// error line naming the file, the line and the value, beside the reader's own lines.
#include "shell/shell_namespace.h"

namespace zelto::shell {

void report_config_file_problems();

}  // namespace zelto::shell
