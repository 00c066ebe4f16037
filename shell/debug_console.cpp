/*
 * Runs the debug console. soft_device_shell waits out the start delay, works out the mirror file's
 * path, and hands standard input, standard output and that path to run_debug_console.
 * run_debug_console prompts, reads a line and dispatches it through the command table until "quit"
 * or the end of input. The record is written out at every prompt, replacing the file, so the file
 * holds only what the commands since the last prompt produced.
 */
#include "shell/debug_console.h"

#include "common/log.h"
#include "platform/os/event.h"
#include "platform/os/fs.h"
#include "platform/os/paths.h"
#include "platform/os/thread.h"
#include "platform/ui/console_input.h"
#include "shell/debug_console_mirror.h"
#include "shell/debug_console_table.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

void run_debug_console(const ShellContext& ctx, ConsoleInput& in, std::FILE* out, const std::string& mirror_path) {
  ConsoleMirror mirror(mirror_path);
  mirror.write_out();  // the file starts empty, replacing one of an earlier run
  mirror.append(kMirrorStartText);
  ConsoleIo io{in, out, mirror, ctx};
  std::string line;
  for (;;) {
    console_say(io, "# ");
    mirror.write_out();
    if (!in.read_line(&line)) break;
    if (run_console_line(io, line) == ConsoleOutcome::Quit) return;
  }
  // Without input the console would only repeat itself; the program runs on without it.
  if (!in.stopped()) log_msg(ZELTO_DBG_WRN, "Debug shell input ended\n");
}

void soft_device_shell(const ShellContext& ctx) {
  const platform::Event& stop = platform::this_worker_stop_event();
  // Any result other than a timeout ends the thread before the console starts: a stop signalled
  // within the delay, or a failed wait.
  if (platform::wait_one(*stop, kConsoleStartDelayMs) != platform::kWaitTimeout) return;
  std::string mirror_path;
  if (std::optional<std::string> local_app_data = platform::paths::local_app_data()) {
    mirror_path = mirror_file_path(*local_app_data);
  } else {
    log_err("soft_device_shell", __LINE__, "No per-user data folder (LOCALAPPDATA, XDG_STATE_HOME, HOME): no %s\n",
            kMirrorFileName);
  }
  ConsoleInput in(platform::kStandardInputFd, stop);
  run_debug_console(ctx, in, platform::fs::standard_output(), mirror_path);
}

}  // namespace zelto::shell
