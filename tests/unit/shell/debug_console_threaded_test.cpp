// The debug console's thread waits for input that never comes and still ends when asked to stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/os/thread.h"
#include "shell/debug_console.h"
#include "tests/support/test_shell.h"

using namespace zelto::shell;

namespace {

constexpr platform::Dword kStopBoundMs = 5000;

TEST(DebugConsoleThread, StopsWhileWaitingForInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  TestShell shell;
  platform::WorkerHandle w = platform::start_worker("soft_device_shell", [&] {
    ConsoleInput in(fds[0], platform::this_worker_stop_event());
    run_debug_console(shell.ctx, in, out, "");
  });
  ASSERT_NE(w, nullptr);
  // Nothing is ever written, but the write end stays open: the reader would wait for ever.
  EXPECT_FALSE(w->wait_done(50));
  EXPECT_TRUE(platform::stop_and_close(w, kStopBoundMs)) << "the thread was left behind";
  ::close(fds[0]);
  ::close(fds[1]);
  std::fclose(out);
}

}  // namespace
