#pragma once
// The UI control channel's commands: one line in, one reply line out (see ui_control.h for the
// language), each traced as a "control" event.
#include <string>
#include <string_view>

namespace platform::ui::control {

// Runs one command line (without its line end) and returns its reply line (without one).
std::string run_command(std::string_view line);

}  // namespace platform::ui::control
