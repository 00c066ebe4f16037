// The pairing-code dialog: typing the code, what it shows when opened, the auto mode, and what
// Pair hands over, stores and logs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "shell/dialogs/ip_pair_dialog.h"
#include "shell/dialogs/pair_code_dialog.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/unit/shell/dialogs_fixture.h"

using namespace testing_support;
using namespace dialogs_testing;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// ---- pairing code: typing ----

TEST_F(DialogsTest, PairIsEnabledExactlyAtEightBytesAndTheFieldRefusesMore) {
  struct Row {
    const char* typed;
    const char* held;
    bool pair_enabled;
  };
  // The limit is 8 bytes, not characters: a two-byte character that would end past byte 8 is
  // dropped whole, so 7 ASCII bytes plus one keep 7 bytes and Pair stays disabled, while five
  // two-byte characters keep four (8 bytes).
  const Row rows[] = {
      {"", "", false},
      {"1234567", "1234567", false},
      {"12345678", "12345678", true},
      {"123456789", "12345678", true},                                  // the 9th is refused
      {"a b<>&'\"", "a b<>&'\"", true},                                 // characters are the session's business
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 3 characters, 6 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},
      {"1234567\xC3\xA9", "1234567", false},  // never a split character
  };
  for (const Row& row : rows) {
    PairCodeDialog dlg(shell_.ctx);
    dlg.open(kDialogWindow);
    // text_changed returns what the field holds after the change; pair_code_len counts those
    // bytes.
    EXPECT_EQ(dlg.text_changed(row.typed), row.held) << row.typed;
    EXPECT_EQ(dlg.pair_code_len(), std::strlen(row.held)) << row.typed;
    EXPECT_EQ(dlg.pair_enabled(), row.pair_enabled) << row.typed;
  }

  // A single dialog: Pair follows every length change, up to 8 and back to 7, and the 9th
  // character is cut.
  PairCodeDialog dlg(shell_.ctx);
  dlg.open(kDialogWindow);
  EXPECT_FALSE(dlg.pair_enabled());  // disabled at creation
  dlg.text_changed("Ab3dE6g");
  EXPECT_FALSE(dlg.pair_enabled());
  dlg.text_changed("Ab3dE6gH");
  EXPECT_TRUE(dlg.pair_enabled());
  EXPECT_EQ(dlg.text_changed("Ab3dE6gHi"), "Ab3dE6gH");
  dlg.text_changed("Ab3dE6g");  // back to 7
  EXPECT_FALSE(dlg.pair_enabled());
}

// ---- pairing code: opening ----

TEST_F(DialogsTest, OpeningShowsTheCodeInMemoryAndFollowsThePairMode) {
  struct Row {
    const char* name;
    const char* machine;
    const char* user;
    const char* shown;
    bool auto_checked;
    bool pair_enabled;
  };
  // Caching off hides the stored code; a cached 3-byte code is shown but leaves Pair disabled; no
  // stored mode opens as manual; a stored Auto opens with an empty, disabled field and Pair
  // enabled.
  const Row rows[] = {
      {"cached full code", "\"PASSCODE_CACHE_EN\"=dword:00000001", "\"PairMode\"=\"Manual\"\n\"Paircode\"=\"Qw3rTy7u\"",
       "Qw3rTy7u", false, true},
      {"caching off", "\"PASSCODE_CACHE_EN\"=dword:00000000", "\"PairMode\"=\"Manual\"\n\"Paircode\"=\"Qw3rTy7u\"", "",
       false, false},
      {"cached short code", "\"PASSCODE_CACHE_EN\"=dword:00000001", "\"PairMode\"=\"Manual\"\n\"Paircode\"=\"Qw3\"",
       "Qw3", false, false},
      {"no pair mode stored", "\"PASSCODE_CACHE_EN\"=dword:00000001", "\"Paircode\"=\"Qw3rTy7u\"", "Qw3rTy7u", false,
       true},
      {"auto stored", "\"PASSCODE_CACHE_EN\"=dword:00000001", "\"PairMode\"=\"Auto\"\n\"Paircode\"=\"Qw3rTy7u\"", "",
       true, true},
  };
  for (const Row& row : rows) {
    // Each row stores and reads its own settings before its dialog opens.
    read_config(row.machine, row.user);
    PairCodeDialog dlg(shell_.ctx);
    dlg.open(kDialogWindow);
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), kDialogWindow) << row.name;
    EXPECT_EQ(dlg.text(), row.shown) << row.name;
    EXPECT_EQ(dlg.auto_mode_checked(), row.auto_checked) << row.name;
    // The edit field is enabled exactly when auto mode is unchecked.
    EXPECT_EQ(dlg.edit_enabled(), !row.auto_checked) << row.name;
    EXPECT_EQ(dlg.pair_enabled(), row.pair_enabled) << row.name;
  }
}

// Checking auto mode enables Pair whatever the field holds; unchecking it measures the field
// again, so empty disables Pair and 8 bytes keep it enabled.
TEST_F(DialogsTest, AutoModeDisablesTheFieldAndClearingItTakesTheLengthAnew) {
  PairCodeDialog dlg(shell_.ctx);
  dlg.open(kDialogWindow);
  dlg.auto_mode_toggled(true);
  EXPECT_FALSE(dlg.edit_enabled());
  EXPECT_TRUE(dlg.pair_enabled());
  EXPECT_EQ(dlg.text_changed("12345678"), "");  // a disabled field takes no input
  dlg.auto_mode_toggled(false);
  EXPECT_TRUE(dlg.edit_enabled());
  EXPECT_FALSE(dlg.pair_enabled());  // empty field: Pair disabled again

  // Text entered before auto mode is checked survives checking and unchecking the box.
  dlg.text_changed("12345678");
  dlg.auto_mode_toggled(true);
  dlg.auto_mode_toggled(false);
  EXPECT_TRUE(dlg.pair_enabled());
  EXPECT_EQ(dlg.pair_code_len(), 8u);
}

// ---- pairing code: Pair ----

TEST_F(DialogsTest, PairInAutoModeStoresAutoErasesTheCodeAndReleasesTheSession) {
  // The stored old code lets the test see Pair erase it.
  write_user_settings(machine, "\"PairMode\"=\"Auto\"\n\"Paircode\"=\"OldCode1\"");
  pairing_session_->pair_mode.store(PAIR_MODE_AUTO);
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_FULL);
  PairCodeDialog dlg(shell_.ctx);
  dlg.open(kDialogWindow);
  ASSERT_TRUE(dlg.auto_mode_checked());
  // Pair ends the dialog with 1, closes it and clears hPairDlg.
  EXPECT_EQ(dlg.press(kButtonOk), 1);
  EXPECT_FALSE(dlg.is_open());
  EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u);
  EXPECT_EQ(pairing_session_->pair_mode.load(), PAIR_MODE_AUTO);
  EXPECT_EQ(pairing_session_->pair_code(), "");
  EXPECT_EQ(stored_user_string("PairMode"), "Auto");
  // In auto mode the code is erased in memory and written as an empty string in the file, not
  // removed, so this reads "" rather than "<missing>".
  EXPECT_EQ(stored_user_string("Paircode"), "");
  EXPECT_TRUE(pairing_session_->ctl_socket.kicked());
  EXPECT_TRUE(manual_pair->is_set());
  // At full log level, any error line from the hand-over would be counted.
  EXPECT_EQ(cap.count("ERR"), 0) << cap.text();
}

TEST_F(DialogsTest, PairWithACodeHandsItOverStoresItPerCacheAndStopsARunningAttempt) {
  struct Row {
    const char* name;
    uint32_t cache;
    int32_t state;
    const char* stored_code;
    int force_stop;
  };
  // With caching off the file keeps its old code while the session takes the new one; of these
  // states, only PAIRING_IN_PROGRESS raises force_stop_retry.
  const Row rows[] = {
      {"cached", 1, UNPAIRED, "Zx9-Qw8!", 0},
      {"not cached: used for this run only", 0, UNPAIRED, "OldCode1", 0},
      {"previous code still being tried", 1, PAIRING_IN_PROGRESS, "Zx9-Qw8!", 1},
      {"paired", 1, PAIRED, "Zx9-Qw8!", 0},
  };
  for (const Row& row : rows) {
    // Each row resets what the previous one changed; PAIR_MODE_INVALID shows that Pair itself
    // writes the manual mode.
    write_user_settings(machine, "\"PairMode\"=\"Auto\"\n\"Paircode\"=\"OldCode1\"");
    settings_->PASSCODE_CACHE_EN = row.cache;
    pairing_session_->pair_mode.store(PAIR_MODE_INVALID);
    pairing_session_->set_pair_code("");
    pairing_session_->force_stop_retry.store(0);
    device_->Soft_device_state.store(row.state);
    manual_pair->reset();
    attach_control_socket();
    LogCapture cap(ZELTO_DBG_FULL);

    PairCodeDialog dlg(shell_.ctx);
    dlg.open(kDialogWindow);
    dlg.text_changed("Zx9-Qw8!");
    EXPECT_EQ(dlg.press(kButtonOk), 1) << row.name;
    EXPECT_EQ(shell_.dialogs.hPairDlg.load(), 0u) << row.name;
    EXPECT_EQ(pairing_session_->pair_mode.load(), PAIR_MODE_MANUAL) << row.name;
    EXPECT_EQ(pairing_session_->pair_code(), "Zx9-Qw8!") << row.name;
    EXPECT_EQ(stored_user_string("PairMode"), "Manual") << row.name;
    EXPECT_EQ(stored_user_string("Paircode"), row.stored_code) << row.name;
    EXPECT_EQ(pairing_session_->force_stop_retry.load(), row.force_stop) << row.name;
    // The session is released through both the control link and the manual-pair event.
    EXPECT_TRUE(pairing_session_->ctl_socket.kicked()) << row.name;
    EXPECT_TRUE(manual_pair->is_set()) << row.name;
    EXPECT_EQ(cap.count("ERR"), 0) << row.name << cap.text();
    EXPECT_EQ(cap.text().find("Zx9-Qw8!"), std::string::npos) << "the code is never logged";
  }
}

TEST_F(DialogsTest, PairWithAnEmptyFieldLogsAndStaysOpenWithoutEffects) {
  write_user_settings(machine, "\"PairMode\"=\"Manual\"");
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_INFO);
  PairCodeDialog dlg(shell_.ctx);
  dlg.open(kDialogWindow);
  // An empty field makes Pair return nullopt and leaves the dialog open with hPairDlg still set.
  EXPECT_EQ(dlg.press(kButtonOk), std::nullopt);
  EXPECT_TRUE(dlg.is_open());
  EXPECT_EQ(shell_.dialogs.hPairDlg.load(), kDialogWindow);
  EXPECT_EQ(cap.count("Norvex ERR: (     PairCode:"), 1);
  EXPECT_EQ(cap.count("Failed reading Passcode (0)"), 1);
  EXPECT_FALSE(pairing_session_->ctl_socket.kicked());
  EXPECT_FALSE(manual_pair->is_set());
  EXPECT_EQ(pairing_session_->pair_mode.load(), PAIR_MODE_MANUAL);
  // Only PairMode was in the user file, so an absent Paircode shows that nothing was written.
  EXPECT_EQ(stored_user_string("Paircode"), "<missing>");
}

TEST_F(DialogsTest, PairGoesOnWithoutTheEventOrTheSocket) {
  write_user_settings(machine, "");
  // No control link: the kick's failure is logged and the event is still set.
  {
    LogCapture cap(ZELTO_DBG_INFO);
    PairCodeDialog dlg(shell_.ctx);
    dlg.open(kDialogWindow);
    dlg.text_changed("12345678");
    // Pair still ends with 1 although the kick fails with ENOTSOCK.
    EXPECT_EQ(dlg.press(kButtonOk), 1);
    EXPECT_EQ(cap.count("Error " + std::to_string(ENOTSOCK)), 1) << cap.text();
    EXPECT_TRUE(manual_pair->is_set());
  }
  // No event: its error line has no line end of its own; the hand-over happens all the same.
  manual_pair.reset();
  // Dropping the test's handle and injecting a fault on the event's name makes the dialog's event
  // creation fail.
  platform::inject_fault(std::string("event_create:") + kManualPairEventName);
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_INFO);
  PairCodeDialog dlg(shell_.ctx);
  dlg.open(kDialogWindow);
  dlg.text_changed("87654321");
  EXPECT_EQ(dlg.press(kButtonOk), 1);
  std::string text = cap.text();
  EXPECT_EQ(cap.count("Norvex ERR: (     PairCode:"), 1) << text;
  EXPECT_NE(text.find("Cannot create manual_pair_wait_ev event"), std::string::npos) << text;
  EXPECT_EQ(text.find("Cannot create manual_pair_wait_ev event\n"), std::string::npos) << text;
  // The code is handed over and the link kicked all the same.
  EXPECT_EQ(pairing_session_->pair_code(), "87654321");
  EXPECT_TRUE(pairing_session_->ctl_socket.kicked());
}

}  // namespace
