#pragma once
// What outlives a session: the program (its running flag and stop, the termination signal, the
// thread table) and the settings read at start-up. The one instance the shell wires at start is
// handed down to every session it runs; a test makes its own around its own program and settings.
#include "common/program.h"
#include "common/settings.h"

namespace zelto::common {

struct Run {
  Program& program;
  const Settings& settings;
};

}  // namespace zelto::common
