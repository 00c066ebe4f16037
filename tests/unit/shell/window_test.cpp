#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "shell/dialogs/pairing_dialogs.h"
#include "shell/menu_ids.h"
#include "shell/window.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"

using testing_support::LogCapture;

namespace {

// The TLS connect watchdog only acts while the handshake runs.
TEST(WindowTimer, WatchdogKicksTheLinkOnlyWhilePairing) {
  struct Case {
    int32_t state;
    uintptr_t timer;
    bool kicked;
    const char* line;
  };
  const Case cases[] = {
      {PAIRING_IN_PROGRESS, IDT_PROG_DLG_TIMER, true, "Recvd WM_TIMER event(IDT_PROG_DLG_TIMER) for (3)"},
      {ENUMERATING_COMPLETED, IDT_PROG_DLG_TIMER, false, "Recvd WM_TIMER event(IDT_PROG_DLG_TIMER) for (5)"},
      {PAIRING_IN_PROGRESS, 7, false, "Recvd WM_TIMER event( ) for (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pairing_session().ctl_socket.attach(pair[0]);
    soft_device().Soft_device_state.store(c.state);
    LogCapture cap(ZELTO_DBG_INFO);
    WndProc(0, platform::kWmTimer, c.timer, 0);
    EXPECT_EQ(cap.count(c.line), 1);
    EXPECT_EQ(pairing_session().ctl_socket.kicked(), c.kicked);
    EXPECT_EQ(cap.count("Connection taking too long, closed and try again"), c.kicked ? 1 : 0);
    EXPECT_TRUE(pairing_session().ctl_socket.attached()) << "the socket stays with its owner";
    pairing_session().ctl_socket.close();
    close(pair[1]);
  }
  soft_device().Soft_device_state.store(NOT_INITIALIZED);
}

TEST(WindowSessionChange, OtherCodesLeaveTheLockStateAlone) {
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
  PairingDialogs dialogs;
  install_pairing_dialogs(&dialogs);
  constexpr platform::Hwnd kGone = 4242;
  dialogs.hPairDlg.store(kGone);
  LogCapture cap(ZELTO_DBG_INFO);
  WndProc(0, platform::kWmCommand, IDM_TRAY_PAIR, 0);
  EXPECT_EQ(cap.count("SetFocus is failed (1400)"), 1);
  EXPECT_EQ(dialogs.hPairDlg.load(), kGone) << "no second dialog took its place";
  install_pairing_dialogs(nullptr);
}

}  // namespace
