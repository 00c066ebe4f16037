// What the user sees for each event the session's modules raise: the tray's icon, tooltip and
// balloon for each session view, and the main window's message for each audio warning and
// pairing request.
#include "shell/desktop_events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "link/pairing/session_flags.h"
#include "platform/ui/message_queue.h"
#include "shell/menu_ids.h"
#include "shell/tray.h"
#include "shell/tray_texts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"
#include "tests/unit/shell/tray_trace.h"

using testing_support::read_file;
using testing_support::TempDir;
using tray_trace::events;
using tray_trace::field;
using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// Owner handle for the tray icon, given to init_tray and tray_delete; no window is created for it.
constexpr platform::Hwnd kTrayWindow = 7;

// What the window received, in order: message and wParam.
std::vector<std::pair<uint32_t, uintptr_t>> received;

// Records the message and wParam in arrival order and handles nothing.
intptr_t record_proc(platform::Hwnd, uint32_t message, uintptr_t wparam, intptr_t) {
  received.emplace_back(message, wparam);
  return 0;
}

class DesktopEventsTest : public ::testing::Test {
 protected:
  // ZELTO_UI_TRACE sends the UI layer's trace into the temp folder, where trace() reads it. Both
  // notify flags are on so the events produce icons and balloons. The recording window becomes the
  // shell's main window, so whatever is posted to it lands in received.
  void SetUp() override {
    setenv("ZELTO_UI_TRACE", (dir_ / "ui.trace").c_str(), 1);
    settings_.NOTIFY_MSG_EN = 1;
    settings_.NOTIFY_ICON_EN = 1;
    window_ = platform::create_window("DesktopEventsTest", "main", record_proc);
    shell_.shell.hMainWnd.store(window_);
    received.clear();
  }
  // Removes the window, the tray icon and the trace variable, so a later test does not write into
  // this test's folder.
  void TearDown() override {
    platform::destroy_window(window_);
    platform::ui::tray_delete(kTrayWindow, kTrayIconId);
    unsetenv("ZELTO_UI_TRACE");
  }
  // Runs the main window's loop until everything posted so far is handled.
  void drain() {
    // The quit message is posted after everything queued so far, so the loop handles those first
    // and then stops.
    platform::post_quit_message(0);
    platform::Msg msg;
    while (platform::get_message(msg)) platform::dispatch_message(msg);
  }
  std::string trace() { return read_file(dir_ / "ui.trace"); }

  TempDir dir_;
  Settings settings_;  // the shell is given its settings: none is installed
  // Members are built in declaration order: settings_ must stay above shell_, and events_ below
  // it.
  TestShell shell_{settings_};
  DesktopEvents& events_ = shell_.events;
  platform::Hwnd window_ = 0;
};

// Views that share a tray state share an icon and tip. The balloon text differs by view, and
// kPaired and kPairingInProgress show none.
TEST_F(DesktopEventsTest, EachSessionViewIsOneTrayChangeOfIconTipAndBalloon) {
  struct Case {
    SessionView view;
    const char* icon;
    const char* tip;
    const char* balloon;
  };
  const Case cases[] = {
      {SessionView::kPaired, "133", kTipPaired, ""},
      {SessionView::kPairedAnnounced, "133", kTipPaired, "Paired"},
      {SessionView::kZeltoModeEnded, "133", kTipPaired, "Deactivated"},
      {SessionView::kZeltoMode, "134", kTipZeltoMode, "Activated"},
      {SessionView::kUnpaired, "135", kTipNotPaired, "Unpaired"},
      {SessionView::kReconnecting, "135", kTipNotPaired, "Pairing error. Reconnecting"},
      {SessionView::kPairingInProgress, "135", kTipPairingInProgress, ""},
  };
  // The tray must exist before the events, or there is no icon to modify.
  init_tray(shell_.tray, settings_, kTrayWindow);
  for (const Case& c : cases) events_.state_changed(c.view);
  const auto modifies = events(trace(), "tray_modify");
  // One tray_modify for each view, in the same order as the table.
  ASSERT_EQ(modifies.size(), std::size(cases));
  for (std::size_t i = 0; i < modifies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(field(modifies[i], "icon"), cases[i].icon);
    EXPECT_EQ(field(modifies[i], "tip"), cases[i].tip);
    EXPECT_EQ(field(modifies[i], "info"), cases[i].balloon);
  }
}

// Each audio warning posts its own message with wParam 0. Both pairing failures post the same
// message, with the error code as wParam. A needed pairing code posts a command naming
// IDM_TRAY_PAIR.
TEST_F(DesktopEventsTest, WarningsAndPairingRequestsReachTheMainWindowAsItsMessages) {
  events_.audio_warning(AudioWarning::kSpeakerUnavailable);
  events_.audio_warning(AudioWarning::kMicUnavailable);
  events_.audio_warning(AudioWarning::kSpeakerConfigFailed);
  events_.audio_warning(AudioWarning::kNoSpeaker);
  events_.audio_warning(AudioWarning::kMicConfigFailed);
  events_.audio_warning(AudioWarning::kNoMic);
  events_.pairing_failed(PAIR_ERR_INVALID_CODE);
  events_.pairing_failed(PAIR_ERR_NETWORK);
  events_.pairing_code_needed();
  // The events are posted, not sent, so nothing is recorded until the loop runs.
  drain();
  const std::vector<std::pair<uint32_t, uintptr_t>> expected = {
      {IDM_SPEAKER_UNAVAILABLE, 0},
      {IDM_MIC_UNAVAILABLE, 0},
      {IDM_SPEAKER_CONFIG_FAILED, 0},
      {IDM_NO_SPEAKER, 0},
      {IDM_MIC_CONFIG_FAILED, 0},
      {IDM_NO_MIC, 0},
      {IDM_PAIR_ERROR_DLG, PAIR_ERR_INVALID_CODE},
      {IDM_PAIR_ERROR_DLG, PAIR_ERR_NETWORK},
      {platform::kWmCommand, IDM_TRAY_PAIR},
  };
  EXPECT_EQ(received, expected);
}

}  // namespace
