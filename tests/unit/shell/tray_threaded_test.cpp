#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "common/soft_device_state.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/ui_control.h"
#include "shell/config.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "softdev/soft_device.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"
#include "tests/support/ui_control_client.h"
#include "tests/unit/shell/tray_trace.h"

using testing_support::read_file;
using testing_support::TempDir;
using tray_trace::field;
using tray_trace::lines;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

struct TrayEvent {
  int icon;
  const char* tip;
  const char* balloon;
};

// The session's events, each thread reporting one of them over and over, as the supervisor, the
// session, the link and the interrupt threads do.
const TrayEvent kEvents[] = {
    {IDI_TRAY_NOT_PAIRED, kTipPairingInProgress, kBalloonNone},
    {IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired},
    {IDI_TRAY_ZELTO_MODE, kTipZeltoMode, kBalloonActivated},
    {IDI_TRAY_NOT_PAIRED, kTipNetworkError, kBalloonNone},
};

TEST(TrayThreaded, ConcurrentUpdatesNeverMixIconAndTooltipOfDifferentEvents) {
  TempDir dir;
  setenv("ZELTO_UI_TRACE", (dir / "ui.trace").c_str(), 1);
  Settings settings;  // the tray is given its settings: none is installed
  settings.NOTIFY_MSG_EN = 1;
  settings.NOTIFY_ICON_EN = 1;
  settings.SHOW_EXIT = 1;
  SoftDeviceScope device_scope;
  PairingSessionScope session_scope;
  TestShell shell{settings};
  Tray& tray = shell.tray;
  const Settings& config = settings;
  init_tray(tray, config, 3);

  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (const TrayEvent& event : kEvents) {
    threads.emplace_back([&tray, &config, &event] {
      for (int i = 0; i < kRounds; ++i) update_tray(tray, config, event.icon, event.tip, event.balloon);
    });
  }
  threads.emplace_back([&tray, &config] {
    for (int i = 0; i < kRounds; ++i) {
      show_tray_balloon(tray, config, kBalloonInitiated);
      if (i % 10 == 0) recreate_tray_icon(tray, config);
      if (i % 10 == 5) readd_tray_icon(tray, config);
    }
  });
  // The menu reads the session's values without the tray lock while they change.
  std::atomic<bool> stop{false};
  std::thread session([&stop, &device = *device_scope, &pairing = *session_scope] {
    for (int i = 0; !stop.load(); ++i) {
      device.Soft_device_state.store(i % (ZELTO_MODE + 1));
      pairing.set_phone_ip_text(i % 2 ? "192.0.2.1" : "198.51.100.200");
    }
  });
  for (int i = 0; i < kRounds; ++i) ShowTrayMenu(shell.ctx, 3);
  for (auto& t : threads) t.join();
  stop.store(true);
  session.join();

  std::set<std::pair<std::string, std::string>> consistent = {{"135", kTipNotPaired}};
  for (const TrayEvent& event : kEvents) consistent.insert({std::to_string(event.icon), event.tip});
  int icon_lines = 0;
  for (const std::string& line : lines(read_file(dir / "ui.trace"))) {
    const std::string event = field(line, "event");
    if (event != "tray_add" && event != "tray_modify") continue;
    ++icon_lines;
    const auto pair = std::make_pair(field(line, "icon"), field(line, "tip"));
    ASSERT_TRUE(consistent.count(pair)) << line;
  }
  EXPECT_GE(icon_lines, static_cast<int>(std::size(kEvents)) * kRounds + kRounds);

  remove_tray_icon(tray);
  unsetenv("ZELTO_UI_TRACE");
}

// The desktop's clicks reach only an icon that exists: with the icon setting off no update makes
// one appear, so there is nothing to right-click and no menu.
TEST(TrayThreaded, WithoutAnIconTheDesktopHasNothingToClick) {
  TempDir dir;
  setenv("ZELTO_UI_TRACE", (dir / "ui.trace").c_str(), 1);
  Settings settings;  // the tray is given its settings: none is installed
  settings.NOTIFY_MSG_EN = 1;
  Tray tray;
  ASSERT_TRUE(platform::ui::start_control_channel(dir / "ui.sock"));
  const platform::Hwnd window = platform::create_window(
      "test", "tray", [](platform::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
  testing_support::UiControlClient client(dir / "ui.sock");
  ASSERT_TRUE(client.connected());

  struct Case {
    uint32_t icon_en;
    const char* reply;
  };
  for (const Case& c : {Case{0, "error no tray icon"}, Case{1, "ok"}}) {
    settings.NOTIFY_ICON_EN = c.icon_en;
    init_tray(tray, settings, window);
    update_tray(tray, settings, IDI_TRAY_PAIRED, kTipPaired, kBalloonPaired);
    show_tray_balloon(tray, settings, kBalloonInitiated);
    EXPECT_EQ(client.command("rightclick"), c.reply) << "NOTIFY_ICON_EN " << c.icon_en;
    remove_tray_icon(tray);
    EXPECT_EQ(client.command("rightclick"), "error no tray icon");
  }
  EXPECT_EQ(tray_trace::events(read_file(dir / "ui.trace"), "balloon").size(), 2u)
      << "balloons only on the icon that exists";

  platform::ui::stop_control_channel();
  platform::destroy_window(window);
  // The click posted to the window is not left for a later test's message loop.
  platform::post_quit_message(0);
  platform::Msg msg;
  while (platform::get_message(msg)) {
  }
  unsetenv("ZELTO_UI_TRACE");
}

}  // namespace
