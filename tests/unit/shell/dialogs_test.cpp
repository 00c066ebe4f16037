/*
 * Unit tests for positionDialog, the About dialog model, the pairing-code dialog and the IP
 * pairing dialog. Each dialog is driven without a real window through its open,
 * text_changed/field_changed, press and destroyed calls. The dialogs read and write program-wide
 * atomics (pair_mode, the pair code, force_stop_retry, ip_pairing_address, last_ip_octets,
 * hPairDlg, Soft_device_state), ctl_socket and a named manual-pair event. The DialogsTest fixture
 * therefore resets all of these before each test and puts them back after. Stored settings are
 * checked by reading the current-user hive back through stored_user_string, and most tests are
 * tables whose rows name themselves in failure messages.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/transport/ctl_link.h"
#include "link/pairing/pairing_inputs.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/registry.h"
#include "shell/app_state.h"
#include "shell/config.h"
#include "shell/dialogs/about_dialog.h"
#include "shell/dialogs/dialog_position.h"
#include "shell/dialogs/ip_pair_dialog.h"
#include "shell/dialogs/pair_code_dialog.h"
#include "tests/support/log_capture.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// A fixed handle passed to open(); the tests check that a dialog publishes it in hPairDlg while
// open and sets hPairDlg back to 0 when it ends.
constexpr platform::Hwnd kDialogWindow = 0x4242;

// Reads a string value under kConfigKey in the current-user hive into a 64-byte buffer; size goes
// in as the buffer's size and comes back as the bytes read. Any nonzero result gives "<missing>",
// so a test can tell a value that was never written from one written as an empty string.
std::string stored_user_string(const char* name) {
  char buf[64] = {};
  platform::Dword size = sizeof buf;
  long res = platform::reg_get_value(platform::Hive::CurrentUser, kConfigKey, name, platform::kRrfRtRegSz, nullptr,
                                     buf, &size);
  return res == 0 ? std::string(buf) : "<missing>";
}

// Shared by the TEST_F cases below; every program-wide value the dialogs touch is reset in SetUp
// and restored in TearDown, since all tests of the executable share them.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything below overwrites them, so TearDown can restore what was there before
    // this test.
    saved_state_ = Soft_device_state.load();
    saved_mode_ = pair_mode.load();
    ZeltoSetDefaultConfig(*settings_);
    pair_mode.store(PAIR_MODE_MANUAL);
    set_pair_code("");
    force_stop_retry.store(0);
    ip_pairing_address.store(0);
    last_ip_octets.store(0);
    hPairDlg.store(0);
    Soft_device_state.store(UNPAIRED);
    // Closed so that a test gets a connected control link only through attach_control_socket;
    // without it the kick fails, which PairGoesOnWithoutTheEventOrTheSocket relies on.
    ctl_socket.close();
    // Drops any fault injected by an earlier test, such as the failing event creation.
    platform::clear_faults();
    // A handle of our own keeps the named event alive, so the test sees whether a dialog set it.
    manual_pair = platform::create_event(kManualPairEventName, platform::ResetMode::Auto, false);
    // Created unset with auto reset and reset once more, so is_set() reports only what the dialog
    // under test did.
    manual_pair->reset();
  }
  void TearDown() override {
    // Later tests of this executable see the program-wide values as they were.
    ctl_socket.close();
    platform::clear_faults();
    Soft_device_state.store(saved_state_);
    pair_mode.store(saved_mode_);
    set_pair_code("");
    force_stop_retry.store(0);
    ip_pairing_address.store(0);
    last_ip_octets.store(0);
    hPairDlg.store(0);
    // Defaults come last, so settings changed by read_config or set directly by a test do not
    // reach the next test.
    ZeltoSetDefaultConfig(*settings_);
  }

  // Gives ctl_socket a connected socket, so the kick succeeds.
  void attach_control_socket() {
    int fds[2];
    // A connected Unix stream pair: one end becomes the control link, the other stays in peer_ so
    // the link remains connected for the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ctl_socket.attach(fds[0]);
    // A second call replaces the held peer, and the old one passes through PeerCloser.
    peer_.reset(new int(fds[1]));
  }

  // Stores the settings and reads them as start-up does.
  void read_config(const std::string& machine_lines, const std::string& user_lines) {
    write_machine_settings(machine, machine_lines);
    write_user_settings(machine, user_lines);
    // Defaults are restored before the read, so a value set by an earlier table row and absent
    // from these lines falls back to its default instead of carrying over.
    ZeltoSetDefaultConfig(*settings_);
    ZeltoReadConfig(*settings_);
  }

  // Holds the settings files that the config reader and stored_user_string see.
  ScopedMachine machine;
  platform::Event manual_pair;
  // The settings object the dialogs and ZeltoReadConfig work on; tests also change fields of it
  // directly.
  SettingsScope settings_;

 private:
  int32_t saved_state_ = 0;
  int saved_mode_ = 0;
  // Deleter for peer_: shuts down both directions of the peer end, then frees the int that held
  // it.
  struct PeerCloser {
    void operator()(int* fd) const {
      shutdown(*fd, SHUT_RDWR);
      delete fd;
    }
  };
  std::unique_ptr<int, PeerCloser> peer_;
};

// ---- positionDialog ----

struct PositionRow {
  const char* name;
  DialogRect dialog;
  DialogRect desktop;
  DialogPoint expected;
};

// The dialog goes to the desktop's left/top plus the free space minus a quarter of it, the quarter
// taken by integer division, which truncates toward zero; only the dialog's width and height
// matter. Full HD: free width 1920-375 = 1545, 1545/4 = 386, 1545-386 = 1159; free height 1080-160
// = 920, 920/4 = 230, giving 690.
TEST(PositionDialog, ThreeQuartersOfTheFreeSpaceTruncatedTowardZero) {
  // Free space 7: 7/4 = 1 and 7-1 = 6. Free width -3: -3/4 = 0, so the whole -3 remains. With no
  // free space the dialog sits at the desktop's own corner (10, 20).
  const PositionRow rows[] = {
      {"full hd", {0, 0, 375, 160}, {0, 0, 1920, 1080}, {1545 - 386, 920 - 230}},
      {"the dialog's own position does not matter", {500, 700, 875, 860}, {0, 0, 1920, 1080}, {1159, 690}},
      {"desktop left of the primary", {0, 0, 375, 160}, {-1920, -100, 0, 980}, {-1920 + 1159, -100 + 690}},
      {"free space of 7 keeps a quarter of 1", {0, 0, 93, 93}, {0, 0, 100, 100}, {6, 6}},
      {"no free space", {0, 0, 800, 600}, {10, 20, 810, 620}, {10, 20}},
      // Larger than the desktop: -80 - (-20) = -60; -5 - (-1) = -4 (a floor would give -3).
      {"wider than the desktop", {0, 0, 2000, 1085}, {0, 0, 1920, 1080}, {-60, -4}},
      {"a free space of -3 keeps no quarter", {0, 0, 1923, 160}, {0, 0, 1920, 1080}, {-3, 690}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(positionDialog(row.dialog, row.desktop), row.expected) << row.name;
  }
}

// ---- About ----

TEST(AboutDialogModel, EndsWithTheButtonIdAndIgnoresOthers) {
  struct Row {
    int button;
    std::optional<int> end;
  };
  // OK ends the dialog with 1 and Cancel with 2; any other id (1006 here) returns nullopt and
  // leaves it open.
  for (const Row& row : {Row{kButtonOk, 1}, Row{kButtonCancel, 2}, Row{1006, std::nullopt}}) {
    AboutDialog about;
    about.open();
    EXPECT_EQ(about.press(row.button), row.end) << row.button;
    EXPECT_EQ(about.is_open(), !row.end.has_value());
  }
  AboutDialog about;
  about.open();
  about.press(kButtonOk);
  EXPECT_EQ(about.press(kButtonCancel), std::nullopt);  // an ended dialog takes nothing more
  // The Cancel pressed after the end did not replace the first end code.
  EXPECT_EQ(about.end_code(), 1);

  EXPECT_STREQ(kAboutDialogSpec.caption, "About Corvala Zelto Vevivuzir");
  // ASSERT stops the test before controls[1] is read when fewer than two controls exist.
  ASSERT_GE(kAboutDialogSpec.controls.size(), 2u);
  EXPECT_STREQ(kAboutDialogSpec.controls[0].text, "Corvala Zelto Vevivuzir Version 4.4.0.0");
  EXPECT_STREQ(kAboutDialogSpec.controls[1].text, "Nervo Version Supported: 5.8.0 and above");
}

// ---- pairing code: typing ----

TEST_F(DialogsTest, PairIsEnabledExactlyAtEightBytesAndTheFieldRefusesMore) {
  struct Row {
    const char* typed;
    const char* held;
    bool pair_enabled;
  };
  // The field holds at most 8 bytes and cuts before any character that would cross the limit: five
  // two-byte characters (10 bytes) keep four (8 bytes), and 7 ASCII bytes plus one two-byte
  // character (9 bytes) keep only the 7, so Pair stays disabled.
  const Row rows[] = {
      {"", "", false},
      {"1234567", "1234567", false},
      {"12345678", "12345678", true},
      {"123456789", "12345678", true},           // the 9th is refused
      {"a b<>&'\"", "a b<>&'\"", true},          // characters are the session's business
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 3 characters, 6 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},
      {"1234567\xC3\xA9", "1234567", false},     // never a split character
  };
  for (const Row& row : rows) {
    PairCodeDialog dlg;
    dlg.open(kDialogWindow);
    // text_changed returns what the field holds after the change; pair_code_len counts its bytes,
    // not characters.
    EXPECT_EQ(dlg.text_changed(row.typed), row.held) << row.typed;
    EXPECT_EQ(dlg.pair_code_len(), std::strlen(row.held)) << row.typed;
    EXPECT_EQ(dlg.pair_enabled(), row.pair_enabled) << row.typed;
  }

  // A single dialog through a sequence: Pair follows the length on every change, up to 8 and back
  // down to 7, and a 9-character entry is cut to its first 8.
  PairCodeDialog dlg;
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
  // The machine line switches code caching and the user lines store mode and code. With caching
  // off the stored code is not shown; a cached 3-character code is shown but leaves Pair disabled;
  // no stored mode opens as manual; a stored Auto opens with an empty, disabled field and Pair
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
    // Each row stores and reads its own settings; see read_config.
    read_config(row.machine, row.user);
    PairCodeDialog dlg;
    dlg.open(kDialogWindow);
    EXPECT_EQ(hPairDlg.load(), kDialogWindow) << row.name;
    EXPECT_EQ(dlg.text(), row.shown) << row.name;
    EXPECT_EQ(dlg.auto_mode_checked(), row.auto_checked) << row.name;
    // The edit field is enabled exactly when the auto-mode box is unchecked.
    EXPECT_EQ(dlg.edit_enabled(), !row.auto_checked) << row.name;
    EXPECT_EQ(dlg.pair_enabled(), row.pair_enabled) << row.name;
  }
}

// Checking auto mode enables Pair whatever the field holds; unchecking it measures the field
// again, so an empty field disables Pair while an 8-byte entry keeps it enabled.
TEST_F(DialogsTest, AutoModeDisablesTheFieldAndClearingItTakesTheLengthAnew) {
  PairCodeDialog dlg;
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
  // The user file starts with Auto and an old code, so the test can see Pair erase the stored
  // code.
  write_user_settings(machine, "\"PairMode\"=\"Auto\"\n\"Paircode\"=\"OldCode1\"");
  pair_mode.store(PAIR_MODE_AUTO);
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_FULL);
  PairCodeDialog dlg;
  dlg.open(kDialogWindow);
  ASSERT_TRUE(dlg.auto_mode_checked());
  // Pair ends the dialog with 1, closes it and clears hPairDlg.
  EXPECT_EQ(dlg.press(kButtonOk), 1);
  EXPECT_FALSE(dlg.is_open());
  EXPECT_EQ(hPairDlg.load(), 0u);
  EXPECT_EQ(pair_mode.load(), PAIR_MODE_AUTO);
  // In auto mode the code is erased in memory and in the user file; the file keeps Paircode as an
  // empty string instead of dropping it, so stored_user_string gives "" rather than "<missing>".
  EXPECT_EQ(get_pair_code(), "");
  EXPECT_EQ(stored_user_string("PairMode"), "Auto");
  EXPECT_EQ(stored_user_string("Paircode"), "");
  // The session is released both ways: a kick on the control link and the manual-pair event set.
  EXPECT_TRUE(ctl_socket.kicked());
  EXPECT_TRUE(manual_pair->is_set());
  // At full log level, any error line written by the hand-over would be counted here.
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
  // With caching off the user file keeps its old code while memory takes the new one. Of the three
  // states, only PAIRING_IN_PROGRESS raises force_stop_retry to 1.
  const Row rows[] = {
      {"cached", 1, UNPAIRED, "Zx9-Qw8!", 0},
      {"not cached: used for this run only", 0, UNPAIRED, "OldCode1", 0},
      {"previous code still being tried", 1, PAIRING_IN_PROGRESS, "Zx9-Qw8!", 1},
      {"paired", 1, PAIRED, "Zx9-Qw8!", 0},
  };
  for (const Row& row : rows) {
    // The rows share the fixture's state, so everything a row can change is reset first;
    // PAIR_MODE_INVALID lets the test see that Pair itself writes the manual mode.
    write_user_settings(machine, "\"PairMode\"=\"Auto\"\n\"Paircode\"=\"OldCode1\"");
    settings_->PASSCODE_CACHE_EN = row.cache;
    pair_mode.store(PAIR_MODE_INVALID);
    set_pair_code("");
    force_stop_retry.store(0);
    Soft_device_state.store(row.state);
    manual_pair->reset();
    attach_control_socket();
    LogCapture cap(ZELTO_DBG_FULL);

    PairCodeDialog dlg;
    dlg.open(kDialogWindow);
    dlg.text_changed("Zx9-Qw8!");
    EXPECT_EQ(dlg.press(kButtonOk), 1) << row.name;
    EXPECT_EQ(hPairDlg.load(), 0u) << row.name;
    EXPECT_EQ(pair_mode.load(), PAIR_MODE_MANUAL) << row.name;
    EXPECT_EQ(get_pair_code(), "Zx9-Qw8!") << row.name;
    EXPECT_EQ(stored_user_string("PairMode"), "Manual") << row.name;
    EXPECT_EQ(stored_user_string("Paircode"), row.stored_code) << row.name;
    EXPECT_EQ(force_stop_retry.load(), row.force_stop) << row.name;
    EXPECT_TRUE(ctl_socket.kicked()) << row.name;
    EXPECT_TRUE(manual_pair->is_set()) << row.name;
    EXPECT_EQ(cap.count("ERR"), 0) << row.name << cap.text();
    EXPECT_EQ(cap.text().find("Zx9-Qw8!"), std::string::npos) << "the code is never logged";
  }
}

// With an empty field Pair is refused: press returns nullopt, the dialog stays open with its
// handle in hPairDlg, two error lines are logged, and nothing is handed over or stored.
TEST_F(DialogsTest, PairWithAnEmptyFieldLogsAndStaysOpenWithoutEffects) {
  write_user_settings(machine, "\"PairMode\"=\"Manual\"");
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_INFO);
  PairCodeDialog dlg;
  dlg.open(kDialogWindow);
  EXPECT_EQ(dlg.press(kButtonOk), std::nullopt);
  EXPECT_TRUE(dlg.is_open());
  EXPECT_EQ(hPairDlg.load(), kDialogWindow);
  EXPECT_EQ(cap.count("Norvex ERR: (     PairCode:"), 1);
  EXPECT_EQ(cap.count("Failed reading Passcode (0)"), 1);
  EXPECT_FALSE(ctl_socket.kicked());
  EXPECT_FALSE(manual_pair->is_set());
  EXPECT_EQ(pair_mode.load(), PAIR_MODE_MANUAL);
  // Only PairMode was written to the user file, so an absent Paircode shows that nothing was
  // stored.
  EXPECT_EQ(stored_user_string("Paircode"), "<missing>");
}

TEST_F(DialogsTest, PairGoesOnWithoutTheEventOrTheSocket) {
  write_user_settings(machine, "");
  // No control link: the kick's failure is logged and the event is still set.
  {
    LogCapture cap(ZELTO_DBG_INFO);
    PairCodeDialog dlg;
    dlg.open(kDialogWindow);
    dlg.text_changed("12345678");
    // Pair still ends with 1 although the kick fails with ENOTSOCK: SetUp closed ctl_socket and
    // this block attaches none.
    EXPECT_EQ(dlg.press(kButtonOk), 1);
    EXPECT_EQ(cap.count("Error " + std::to_string(ENOTSOCK)), 1) << cap.text();
    EXPECT_TRUE(manual_pair->is_set());
  }
  // No event: its error line has no line end of its own; the hand-over happens all the same.
  manual_pair.reset();
  // Dropping the test's handle and injecting a fault on the event's name makes creation of the
  // named event fail inside the dialog.
  platform::inject_fault(std::string("event_create:") + kManualPairEventName);
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_INFO);
  PairCodeDialog dlg;
  dlg.open(kDialogWindow);
  dlg.text_changed("87654321");
  EXPECT_EQ(dlg.press(kButtonOk), 1);
  std::string text = cap.text();
  EXPECT_EQ(cap.count("Norvex ERR: (     PairCode:"), 1) << text;
  EXPECT_NE(text.find("Cannot create manual_pair_wait_ev event"), std::string::npos) << text;
  EXPECT_EQ(text.find("Cannot create manual_pair_wait_ev event\n"), std::string::npos) << text;
  // The code is still handed over and the link kicked.
  EXPECT_EQ(get_pair_code(), "87654321");
  EXPECT_TRUE(ctl_socket.kicked());
}

// ---- end codes of both pairing dialogs ----

TEST_F(DialogsTest, CancelAndCloseFromOutsideEndWithoutHandingAnythingOver) {
  // The loop runs once with Cancel (end 2) and once with a destroy carrying CLOSE_DLG_CODE (end
  // 3), for both pairing dialogs; the text typed or the field changed is never handed over.
  attach_control_socket();
  for (int code : {2, 3}) {
    PairCodeDialog dlg;
    dlg.open(kDialogWindow);
    dlg.text_changed("12345678");
    // destroyed takes the message's wparam, and only the close code ends the dialog.
    auto end = code == 2 ? dlg.press(kButtonCancel) : dlg.destroyed(CLOSE_DLG_CODE);
    EXPECT_EQ(end, code);
    EXPECT_EQ(dlg.end_code(), code);
    EXPECT_EQ(hPairDlg.load(), 0u);
    EXPECT_EQ(dlg.press(kButtonOk), std::nullopt);  // an ended dialog takes nothing more
    EXPECT_EQ(dlg.destroyed(CLOSE_DLG_CODE), std::nullopt);

    // The IP dialog opens after the code dialog has cleared hPairDlg, and ends in the same two
    // ways.
    IpPairDialog ip;
    ip.open(kDialogWindow);
    ip.field_changed(0, "10");
    EXPECT_EQ(code == 2 ? ip.press(kButtonCancel) : ip.destroyed(CLOSE_DLG_CODE), code);
    EXPECT_EQ(hPairDlg.load(), 0u);
    EXPECT_EQ(ip.press(kButtonOk), std::nullopt);
  }
  // The close code is 3, so a close from outside ends with the same value as its wparam.
  EXPECT_EQ(CLOSE_DLG_CODE, 3u);
  // After both rounds nothing was handed over: code, mode, address, octets, link and event are all
  // as SetUp left them.
  EXPECT_EQ(get_pair_code(), "");
  EXPECT_EQ(pair_mode.load(), PAIR_MODE_MANUAL);
  EXPECT_EQ(ip_pairing_address.load(), 0u);
  EXPECT_EQ(last_ip_octets.load(), 0u);
  EXPECT_FALSE(ctl_socket.kicked());
  EXPECT_FALSE(manual_pair->is_set());
}

TEST_F(DialogsTest, AWmDestroyWithAnyOtherCodeLeavesBothPairingDialogsOpen) {
  // The last value keeps 3 in its low 16 bits, so a dialog that stays open shows the whole wparam
  // is compared, not its low word.
  for (uintptr_t wparam : {uintptr_t{0}, uintptr_t{1}, uintptr_t{2}, uintptr_t{4}, CLOSE_DLG_CODE + 0x10000}) {
    PairCodeDialog dlg;
    dlg.open(kDialogWindow);
    EXPECT_EQ(dlg.destroyed(wparam), std::nullopt) << wparam;
    EXPECT_TRUE(dlg.is_open()) << wparam;
    EXPECT_EQ(hPairDlg.load(), kDialogWindow) << wparam;
    // Closing with the close code ends each dialog of the round before the next one opens.
    EXPECT_EQ(dlg.destroyed(CLOSE_DLG_CODE), kDialogEndClosed);

    IpPairDialog ip;
    ip.open(kDialogWindow);
    EXPECT_EQ(ip.destroyed(wparam), std::nullopt) << wparam;
    EXPECT_TRUE(ip.is_open()) << wparam;
    EXPECT_EQ(hPairDlg.load(), kDialogWindow) << wparam;
    EXPECT_EQ(ip.destroyed(CLOSE_DLG_CODE), kDialogEndClosed);
    EXPECT_EQ(hPairDlg.load(), 0u);
  }
}

// ---- IP pairing ----

TEST_F(DialogsTest, IpPairingWithBlankFieldsHandsOverZero) {
  // A connected link is attached, so kicked() staying false shows that the IP dialog does not kick
  // it.
  attach_control_socket();
  LogCapture cap(ZELTO_DBG_WRN);
  IpPairDialog dlg;
  dlg.open(kDialogWindow);
  EXPECT_EQ(hPairDlg.load(), kDialogWindow);
  for (std::size_t i = 0; i < IpPairDialog::kFields; ++i) {
    EXPECT_EQ(dlg.field(i), "0");  // first opening of the run: 0.0.0.0
    // field_changed returns whether the field took the text; an empty text is taken.
    EXPECT_TRUE(dlg.field_changed(i, ""));
  }
  EXPECT_EQ(dlg.press(kButtonOk), 1);
  EXPECT_EQ(hPairDlg.load(), 0u);
  EXPECT_EQ(ip_pairing_address.load(), 0u);
  // The logged address is followed by an empty line.
  EXPECT_NE(cap.text().find("Norvex: Entered ipAddress 0 (0.0.0.0)\n\n"), std::string::npos) << cap.text();
  EXPECT_TRUE(manual_pair->is_set());
  // Neither the pair mode nor the control link is touched.
  EXPECT_EQ(pair_mode.load(), PAIR_MODE_MANUAL);
  EXPECT_FALSE(ctl_socket.kicked());
}

TEST_F(DialogsTest, IpPairingHandsOverTheAddressInNetworkOrderAndLogsItSigned) {
  struct Row {
    std::array<const char*, 4> fields;
    IpOctets octets;
    const char* logged;
  };
  const Row rows[] = {
      {{"192", "168", "1", "10"}, {192, 168, 1, 10}, "Entered ipAddress 167880896 (192.168.1.10)"},
      {{"10", "0", "0", "1"}, {10, 0, 0, 1}, "Entered ipAddress 16777226 (10.0.0.1)"},
      {{"255", "255", "255", "255"}, {255, 255, 255, 255}, "Entered ipAddress -1 (255.255.255.255)"},
      // A blank field reads as 0 and a number above 255 shows as 255.
      {{"1", "", "300", "7"}, {1, 0, 255, 7}, "Entered ipAddress 134152193 (1.0.255.7)"},
  };
  for (const Row& row : rows) {
    LogCapture cap(ZELTO_DBG_WRN);
    IpPairDialog dlg;
    dlg.open(kDialogWindow);
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(dlg.field_changed(i, row.fields[i]));
    EXPECT_EQ(dlg.press(kButtonOk), 1);
    uint32_t address = ip_pairing_address.load();
    uint8_t bytes[4];
    // Comparing bytes copied out of the integer checks memory order whatever the host's byte
    // order.
    std::memcpy(bytes, &address, sizeof bytes);
    EXPECT_EQ(IpOctets({bytes[0], bytes[1], bytes[2], bytes[3]}), row.octets) << row.logged;
    // last_ip_octets keeps the same octets packed, so the next opening can show them.
    EXPECT_EQ(unpack_ip_octets(last_ip_octets.load()), row.octets) << row.logged;
    EXPECT_EQ(cap.count(row.logged), 1) << cap.text();
  }
}

// The second dialog shows the octets handed over by the first, with the blank field shown as 0.
TEST_F(DialogsTest, IpDialogShowsTheLastAddressAgainAndRefusesWhatTheControlRefuses) {
  IpPairDialog first;
  first.open(kDialogWindow);
  first.field_changed(0, "172");
  first.field_changed(1, "16");
  first.field_changed(2, "");
  first.field_changed(3, "9");
  first.press(kButtonOk);

  IpPairDialog second;
  second.open(kDialogWindow);
  EXPECT_EQ(second.field(0), "172");
  EXPECT_EQ(second.field(1), "16");
  EXPECT_EQ(second.field(2), "0");
  EXPECT_EQ(second.field(3), "9");

  struct Row {
    std::size_t index;
    const char* text;
    bool taken;
    const char* held;
  };
  // Refused texts leave the field as it was: a letter, four digits and a minus sign. 999 is taken
  // but shown as 255, 007 is taken as typed, and index 4 lies past the four fields.
  const Row rows[] = {
      {0, "1a", false, "172"}, {0, "1000", false, "172"}, {0, "-1", false, "172"},
      {1, "999", true, "255"}, {1, "007", true, "007"},   {4, "1", false, nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(second.field_changed(row.index, row.text), row.taken) << row.text;
    if (row.held != nullptr) {
      EXPECT_EQ(second.field(row.index), row.held) << row.text;
    }
  }
  // Field 1 ends as 007, which counts as octet 7.
  EXPECT_EQ(second.octets(), (IpOctets{172, 7, 0, 9}));
}

}  // namespace
