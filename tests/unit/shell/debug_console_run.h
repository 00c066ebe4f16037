#pragma once
// Runs the debug console's prompt loop on a given input, as if typed, and hands back everything
// it produced: the console transcript, the mirror file and the HID requests it queued.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/shared_lists.h"
#include "shell/debug_console.h"
#include "softdev/soft_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"

namespace debug_console_test {

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::shell;

struct ConsoleRun {
  std::string out;
  std::string mirror;
  bool mirror_exists = false;
  std::vector<HidRequest> hid;
};

inline std::vector<HidRequest> take_hid_requests() { return soft_device().hid_requests.take_all(); }

// The console of the run `ctx`.
inline ConsoleRun run_console(const ShellContext& ctx, const std::string& input) {
  testing_support::TempDir dir;
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // The inputs are far below the pipe's capacity: all of it is there before the console reads.
  if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
  ::close(fds[1]);
  std::FILE* out = std::tmpfile();
  const std::string mirror_path = dir / "Local/corvala/Debug_Logs.txt";
  {
    ConsoleInput in(fds[0], nullptr);
    run_debug_console(ctx, in, out, mirror_path);
  }
  ::close(fds[0]);
  ConsoleRun run;
  std::rewind(out);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) run.out.append(buf, n);
  std::fclose(out);
  run.mirror_exists = testing_support::file_exists(mirror_path);
  run.mirror = testing_support::read_file(mirror_path);
  run.hid = take_hid_requests();
  return run;
}

// The console of a shell of its own, around the session and device the test installed.
inline ConsoleRun run_console(const std::string& input) {
  TestShell shell;
  return run_console(shell.ctx, input);
}

}  // namespace debug_console_test
