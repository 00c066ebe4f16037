#include <gtest/gtest.h>

#include "common/log.h"
#include "shell/menu_ids.h"
#include "shell/window.h"
#include "tests/support/log_capture.h"
#include "tests/support/pairing_dialogs_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/soft_device_scope.h"

using testing_support::LogCapture;
using namespace zelto::common;
using namespace zelto::shell;

namespace {

TEST(WindowSessionChange, OtherCodesLeaveTheLockStateAlone) {
  ProgramScope program_scope;
  SoftDeviceScope device;  // not yet enumerated: nothing is sent to a phone
  LogCapture cap(ZELTO_DBG_INFO);
  WndProc(0, platform::kWmWtsSessionChange, WTS_SESSION_LOCK, 1);
  EXPECT_EQ(program().pc_lock_status.load(), 1);
  WndProc(0, platform::kWmWtsSessionChange, 5, 1);
  EXPECT_EQ(program().pc_lock_status.load(), 1);
  WndProc(0, platform::kWmWtsSessionChange, WTS_SESSION_UNLOCK, 1);
  EXPECT_EQ(program().pc_lock_status.load(), 0);
  EXPECT_EQ(cap.count("WM_WTSSESSION_CHANGE:: lparam= 1  wparam= 5 "), 1);
}

// A second Pair command only focuses the pairing dialog that is open; a window that no longer
// runs a dialog cannot take the focus, and the command says so instead of opening another.
TEST(WindowPairCommand, FocusOnAWindowWithoutItsDialogIsReportedAndOpensNoOther) {
  PairingDialogsScope dialogs;
  constexpr platform::Hwnd kGone = 4242;
  dialogs->hPairDlg.store(kGone);
  LogCapture cap(ZELTO_DBG_INFO);
  WndProc(0, platform::kWmCommand, IDM_TRAY_PAIR, 0);
  EXPECT_EQ(cap.count("SetFocus is failed (1400)"), 1);
  EXPECT_EQ(dialogs->hPairDlg.load(), kGone) << "no second dialog took its place";
}

}  // namespace
