// The pause between sessions against a user's Exit: the Exit ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/program.h"
#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "shell/app_state.h"
#include "shell/config.h"
#include "shell/supervisor.h"
#include "tests/support/program_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/test_shell.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::shell;

namespace {

// Real time, stretched so that the second between sessions would last a minute.
constexpr double kStretch = 60.0;
constexpr auto kExitAfter = std::chrono::milliseconds(50);
// Far below the stretched pause, far above the time an ended pause needs.
constexpr auto kExitBound = std::chrono::seconds(20);

TEST(SupervisorThreaded, ExitDuringThePauseBetweenSessionsEndsItAtOnce) {
  platform::ScaledClock clock(kStretch);
  platform::set_clock(&clock);
  ProgramScope program_scope;
  SettingsScope settings;
  ZeltoSetDefaultConfig(*settings);
  settings->NOTIFY_MSG_EN = 0;  // no tray balloon: this test looks at the session loop only
  TestShell shell;
  SupervisorHooks hooks = real_supervisor_hooks();
  hooks.driver_present = [] { return 1; };
  int sessions = 0;
  std::thread user;
  // The first session ends by itself; the user chooses Exit while the next one is awaited.
  hooks.session = [&](const ShellContext& ctx, const DeviceEvents*) {
    if (++sessions > 1) {
      ctx.run.program.stop();
      return;
    }
    user = std::thread([&program = ctx.run.program] {
      std::this_thread::sleep_for(kExitAfter);
      program.stop();
    });
  };
  platform::Event shutdown =
      program_scope->event_names().create(kShutdownEventName, platform::ResetMode::Manual, false);
  const auto start = std::chrono::steady_clock::now();
  launch_zelto_threads(shell.ctx, hooks);
  const auto took = std::chrono::steady_clock::now() - start;
  user.join();
  platform::set_clock(nullptr);
  EXPECT_EQ(sessions, 1);
  EXPECT_LT(took, kExitBound);
  EXPECT_TRUE(shutdown->is_set());
}

}  // namespace
