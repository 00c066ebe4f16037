#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "platform/os/process.h"
#include "platform/os/signals.h"
#include "shell/app_state.h"
#include "shell/winmain.h"

namespace {
constexpr std::string_view kConsoleSwitch = "enable-console";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (equals_ignoring_case(argv[1], kConsoleSwitch)) zelto::shell::shell_program().console_mode.store(1);
    std::printf("argv[1]=%s", argv[1]);
  }
  platform::start_signal_thread(zelto::shell::signalHandler);
  platform::exit_process(zelto::shell::WinMain());
}
