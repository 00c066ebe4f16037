#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "platform/os/clock.h"
#include "platform/os/fault.h"
#include "shell/menu_ids.h"
#include "shell/window.h"
#include "tests/support/log_capture.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/test_shell.h"

using testing_support::LogCapture;
using namespace zelto::common;
using namespace zelto::shell;

namespace {

TEST(WindowSessionChange, OtherCodesLeaveTheLockStateAlone) {
  ProgramScope program_scope;
  SoftDeviceScope device;  // not yet enumerated: nothing is sent to a phone
  TestShell shell;
  LogCapture cap(ZELTO_DBG_INFO);
  handle_main_window_message(shell.ctx, 0, platform::kWmWtsSessionChange, WTS_SESSION_LOCK, 1);
  EXPECT_EQ(program_scope->pc_lock_status.load(), 1);
  handle_main_window_message(shell.ctx, 0, platform::kWmWtsSessionChange, 5, 1);
  EXPECT_EQ(program_scope->pc_lock_status.load(), 1);
  handle_main_window_message(shell.ctx, 0, platform::kWmWtsSessionChange, WTS_SESSION_UNLOCK, 1);
  EXPECT_EQ(program_scope->pc_lock_status.load(), 0);
  EXPECT_EQ(cap.count("WM_WTSSESSION_CHANGE:: lparam= 1  wparam= 5 "), 1);
}

// A second Pair command only focuses the pairing dialog that is open; a window that no longer
// runs a dialog cannot take the focus, and the command says so instead of opening another.
TEST(WindowPairCommand, FocusOnAWindowWithoutItsDialogIsReportedAndOpensNoOther) {
  TestShell shell;
  constexpr platform::Hwnd kGone = 4242;
  shell.dialogs.hPairDlg.store(kGone);
  LogCapture cap(ZELTO_DBG_INFO);
  handle_main_window_message(shell.ctx, 0, platform::kWmCommand, IDM_TRAY_PAIR, 0);
  EXPECT_EQ(cap.count("SetFocus is failed (1400)"), 1);
  EXPECT_EQ(shell.dialogs.hPairDlg.load(), kGone) << "no second dialog took its place";
}

// A suspend holds the window procedure for 5 s of program time on an event that nothing sets,
// while the kicked session closes its link; the event is the hold's own and is gone after it.
TEST(WindowSuspend, HoldsFiveSecondsOnItsOwnEventOrSaysItCannot) {
  struct Case {
    const char* name;
    bool event_fails;
    const char* line;  // the line the hold writes
    uint64_t held_ms;  // program time spent in the window procedure
  };
  const Case cases[] = {
      {"the hold waits out its time", false, "wait time starts", 5000},
      {"no event, no hold", true, "Could not create event for query end session", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramScope program_scope;
    PairingSessionScope session;
    TestShell shell;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    session->ctl_socket.attach(fds[0]);
    platform::ManualClock clock(1000);
    platform::set_clock(&clock);
    if (c.event_fails) platform::inject_fault(std::string("event_create:") + kQueryEndSessionWaitEventName);
    LogCapture cap(ZELTO_DBG_INFO);

    EXPECT_EQ(handle_main_window_message(shell.ctx, 0, platform::kWmPowerBroadcast, PBT_APMSUSPEND, 0), 0);

    platform::set_clock(nullptr);
    platform::clear_faults();
    EXPECT_EQ(program_scope->suspend_state.load(), 1);
    EXPECT_TRUE(session->ctl_socket.kicked()) << "the session is told to close its link";
    EXPECT_EQ(cap.count("PBT_APMSUSPEND Entering into Suspend state (suspend_state = TRUE)"), 1);
    EXPECT_EQ(cap.count(c.line), 1);
    EXPECT_EQ(clock.now_ms() - 1000, c.held_ms);
    EXPECT_EQ(clock.expired_waits(), c.held_ms != 0 ? 1u : 0u) << "one wait, run out: nothing set the event";
    EXPECT_FALSE(program_scope->event_names().open(kQueryEndSessionWaitEventName)) << "no handle outlives the hold";
    ::close(fds[1]);
  }
}

}  // namespace
