// How both pairing dialogs end: Cancel and a close from outside hand nothing over; any other
// WM_DESTROY code leaves them open.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "shell/dialogs/ip_pair_dialog.h"
#include "shell/dialogs/pair_code_dialog.h"
#include "tests/support/log_capture.h"
#include "tests/unit/shell/dialogs_fixture.h"

using namespace testing_support;
using namespace dialogs_testing;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// ---- end codes of both pairing dialogs ----

TEST_F(DialogsTest, CancelAndCloseFromOutsideEndWithoutHandingAnythingOver) {
  // The control socket is attached first, so the check after the loop that it was never kicked can
  // show that neither way of ending reached it.
  attach_control_socket();
  // Code 2 is the end code of Cancel and 3 the end code of a close from outside, so the same
  // number serves as the expected result of either branch. Each pass makes both dialogs anew.
  for (int code : {2, 3}) {
    PairCodeDialog dlg(shell_.ctx);
    dlg.open(kDialogWindow);
    // A full code is typed in first, so the dialog has something it could hand over, and the
    // checks after the loop show that it did not.
    dlg.text_changed("12345678");
    auto end = code == 2 ? dlg.press(kButtonCancel) : dlg.destroyed(CLOSE_DLG_CODE);
    EXPECT_EQ(end, code);
    EXPECT_EQ(dlg.end_code(), code);
    // Either way of ending clears the shared handle of the open pairing dialog back to 0.
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u);
    EXPECT_EQ(dlg.press(kButtonOk), std::nullopt);  // an ended dialog takes nothing more
    EXPECT_EQ(dlg.destroyed(CLOSE_DLG_CODE), std::nullopt);

    IpPairDialog ip(shell_.ctx);
    ip.open(kDialogWindow);
    // Only one address field is filled in, and the octets kept by the shell stay 0 after the
    // dialog ends.
    ip.field_changed(0, "10");
    EXPECT_EQ(code == 2 ? ip.press(kButtonCancel) : ip.destroyed(CLOSE_DLG_CODE), code);
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u);
    EXPECT_EQ(ip.press(kButtonOk), std::nullopt);
  }
  // CLOSE_DLG_CODE must itself be 3, the end code of a close from outside that the loop compares
  // with.
  EXPECT_EQ(CLOSE_DLG_CODE, 3u);
  // None of the session's pairing state moved: there is no code, the mode stays manual, there is
  // no address, and no manual-pair event was set.
  EXPECT_EQ(pairing_session_->pair_code(), "");
  EXPECT_EQ(pairing_session_->pair_mode.load(), PAIR_MODE_MANUAL);
  EXPECT_EQ(pairing_session_->ip_pairing_address.load(), 0u);
  EXPECT_EQ(shell_.dialogs.last_ip_octets.load(), 0u);
  EXPECT_FALSE(pairing_session_->ctl_socket.kicked());
  EXPECT_FALSE(manual_pair->is_set());
}

TEST_F(DialogsTest, AWmDestroyWithAnyOtherCodeLeavesBothPairingDialogsOpen) {
  // 2 is Cancel's end code, yet as a WM_DESTROY code it is not a close. CLOSE_DLG_CODE + 0x10000
  // keeps the close code in its low 16 bits, so it is refused only because the whole value is
  // compared.
  for (uintptr_t wparam : {uintptr_t{0}, uintptr_t{1}, uintptr_t{2}, uintptr_t{4}, CLOSE_DLG_CODE + 0x10000}) {
    PairCodeDialog dlg(shell_.ctx);
    dlg.open(kDialogWindow);
    EXPECT_EQ(dlg.destroyed(wparam), std::nullopt) << wparam;
    EXPECT_TRUE(dlg.is_open()) << wparam;
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), kDialogWindow) << wparam;
    // Each pass ends its dialog with the real close code, so the next pass starts with no dialog
    // open.
    EXPECT_EQ(dlg.destroyed(CLOSE_DLG_CODE), kDialogEndClosed);

    IpPairDialog ip(shell_.ctx);
    ip.open(kDialogWindow);
    EXPECT_EQ(ip.destroyed(wparam), std::nullopt) << wparam;
    EXPECT_TRUE(ip.is_open()) << wparam;
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), kDialogWindow) << wparam;
    EXPECT_EQ(ip.destroyed(CLOSE_DLG_CODE), kDialogEndClosed);
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u);
  }
}

}  // namespace
