// The pairing dialogs run modally on this (the main) thread while another thread plays the main
// window, the session and the user through the UI control channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "common/soft_device_state.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/ui_control.h"
#include "shell/config.h"
#include "shell/dialogs/dialog_common.h"
#include "shell/dialogs/dialog_runner.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "tests/support/logger_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;
using namespace zelto::shell;

namespace {

// Starts the UI control channel on a socket under the test's temporary root and points
// ZELTO_UI_TRACE at a trace file there; TearDown stops the channel and puts back the caller's
// variable.
class PairingDialogsThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset or empty variable is unset again in TearDown; any other value is restored.
    if (const char* v = std::getenv("ZELTO_UI_TRACE")) saved_trace_ = v;
    setenv("ZELTO_UI_TRACE", (machine.root() + "/ui.trace").c_str(), 1);
    write_user_settings(machine, "");
    ZeltoSetDefaultConfig(*settings_);
    socket_ = machine.root() + "/ui.sock";
    // If the channel cannot start, SetUp fails and the test body does not run.
    ASSERT_TRUE(platform::ui::start_control_channel(socket_));
  }
  void TearDown() override {
    platform::ui::stop_control_channel();
    if (saved_trace_.empty()) unsetenv("ZELTO_UI_TRACE");
    else setenv("ZELTO_UI_TRACE", saved_trace_.c_str(), 1);
  }

  // Runs the dialog here while `outside` acts on it from another thread once it is open; the
  // dialog's end code.
  int run_with(const std::function<int()>& run, const std::function<void(platform::Hwnd, UiControlClient&)>& outside) {
    // The other thread connects a client, waits until the dialog publishes its handle in hPairDlg,
    // then passes handle and client to outside; meanwhile run() blocks this thread until the
    // dialog ends.
    std::thread other([&] {
      UiControlClient client(socket_);
      ASSERT_TRUE(client.connected());
      platform::Hwnd dialog = 0;
      // Up to kOpenPolls polls, kOpenPoll apart: about 5 seconds in all.
      for (int i = 0; i < kOpenPolls && (dialog = shell_.dialogs.hPairDlg.load()) == 0; ++i) {
        std::this_thread::sleep_for(kOpenPoll);
      }
      ASSERT_NE(dialog, 0u) << "the dialog never opened";
      outside(dialog, client);
    });
    const int code = run();
    // Joined before returning, so outside has finished before the caller checks the end code.
    other.join();
    return code;
  }

  static constexpr int kOpenPolls = 5000;
  static constexpr std::chrono::milliseconds kOpenPoll{1};

  LoggerScope logger_;  // the settings carry the log level
  PairingSessionScope pairing_session_;
  SoftDeviceScope device_;
  ScopedMachine machine;
  std::string socket_;
  SettingsScope settings_;
  TestShell shell_;

 private:
  std::string saved_trace_;
};

// For each pairing dialog, a WM_DESTROY with any wparam other than CLOSE_DLG_CODE is posted and
// Cancel is then pressed through the control channel; an end of kDialogEndCancel shows the destroy
// did not end the dialog. A WM_DESTROY with CLOSE_DLG_CODE alone then ends it with
// kDialogEndClosed.
TEST_F(PairingDialogsThreaded, OnlyAWmDestroyWithTheCloseCodeEndsAPairingDialog) {
  struct Runner {
    const char* name;
    int (*run)(const ShellContext&);
  };
  const Runner runners[] = {{"PairCode", run_pair_code_dialog}, {"IPPairing", run_ip_pairing_dialog}};
  // Any other wparam leaves the dialog open: the Cancel pressed after it is what ends it.
  const uintptr_t other_codes[] = {0, 1, 2, 4, 0x10003};
  for (const Runner& r : runners) {
    for (uintptr_t code : other_codes) {
      const int end = run_with([&] { return r.run(shell_.ctx); },
                               [code](platform::Hwnd dialog, UiControlClient& client) {
                                 ASSERT_TRUE(platform::post_message(dialog, platform::kWmDestroy, code, 0));
                                 EXPECT_EQ(client.command("dialog press 2"), "ok");
                               });
      EXPECT_EQ(end, kDialogEndCancel) << r.name << " wparam " << code;
      // Each ended dialog clears hPairDlg, so the next run's wait reads 0 until its own dialog
      // opens.
      EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u);
    }
    const int end = run_with([&] { return r.run(shell_.ctx); },
                             [](platform::Hwnd dialog, UiControlClient&) {
                               ASSERT_TRUE(platform::post_message(dialog, platform::kWmDestroy, CLOSE_DLG_CODE, 0));
                             });
    EXPECT_EQ(end, kDialogEndClosed) << r.name;
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u);
  }
}

}  // namespace
