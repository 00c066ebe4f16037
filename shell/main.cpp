#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "common/app_identity.h"
#include "platform/os/process.h"
#include "platform/os/signals.h"
#include "shell/winmain.h"

namespace {
constexpr std::string_view kConsoleSwitch = "enable-console";
constexpr std::string_view kHelpSwitches[] = {"--help", "-h"};
constexpr std::string_view kVersionSwitch = "--version";
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // a command line the program does not take, as getopt's users answer

constexpr const char* kUsage =
    "usage: norvex [enable-console]\n"
    "Pairs this PC with a Tavix desk phone and presents the phone as a USB speakerphone.\n"
    "  enable-console  log to the console instead of the log file and read debug commands\n"
    "                  from standard input\n"
    "  --help          show this text and exit\n"
    "  --version       show the version and exit\n";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_help(std::string_view arg) {
  return std::find(std::begin(kHelpSwitches), std::end(kHelpSwitches), arg) != std::end(kHelpSwitches);
}
}  // namespace

int main(int argc, char** argv) {
  // What does not start the program is answered before anything of it exists.
  if (argc > 1 && is_help(argv[1])) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (argc > 1 && argv[1] == kVersionSwitch) {
    std::printf("norvex %s\n", zelto::common::kAppVersion);
    return kExitOk;
  }
  if (argc > 2 || (argc > 1 && !equals_ignoring_case(argv[1], kConsoleSwitch))) {
    std::fprintf(stderr, "norvex: unknown argument '%s'; see norvex --help\n", argv[argc > 2 ? 2 : 1]);
    return kExitUsage;
  }
  // The program and the shell's own run-long state, for the whole process: the signal thread and
  // threads a bounded join left behind may use them until the process ends. The program is the
  // process-long one the modules below the shell still reach on their own.
  zelto::common::Program& program = zelto::common::program();
  static zelto::shell::ShellProgram shell;
  if (argc > 1) {
    shell.console_mode.store(1);
    std::printf("argv[1]=%s", argv[1]);
  }
  platform::start_signal_thread([&program](int signo) { zelto::shell::signalHandler(program, shell, signo); });
  platform::exit_process(zelto::shell::WinMain(program, shell));
}
