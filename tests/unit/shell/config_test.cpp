/*
 * Tests the settings reader and the per-user writers against a machine folder that the registry
 * fixture fills with machine and per-user settings files. read_config puts defaults in place,
 * resets pair mode to AUTO and the pair code to empty, then reads, so each case sees only what its
 * files cause. The cases cover defaults with their error and summary lines, value typing,
 * log-level gating of later lines, pair mode with the cached pairing code, a missing per-user key,
 * and the writers' round trips. stored_pair_code reads the stored code back through the registry
 * layer, so the checks see what was written and not only the in-memory pairing state.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/registry.h"
#include "shell/banner.h"
#include "shell/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/logger_scope.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// Returns the per-user Paircode, or "<missing>" when the read fails, for instance when the value
// was never written. An erased code reads as "", so erasing stores an empty string.
std::string stored_pair_code() {
  char buf[32] = {};
  platform::Dword size = sizeof buf;
  long res = platform::reg_get_value(platform::Hive::CurrentUser, kConfigKey, "Paircode", platform::kRrfRtRegSz,
                                     nullptr, buf, &size);
  return res == 0 ? std::string(buf) : "<missing>";
}

class ConfigTest : public ::testing::Test {
 protected:
  void read_config() {
    ZeltoSetDefaultConfig(*settings_);
    pairing_.pair_mode.store(PAIR_MODE_AUTO);
    // Clears the code left by the previous table row, so a row that reads no code sees "".
    pairing_.set_pair_code("");
    ZeltoReadConfig(*settings_, pairing_);
  }
  LoggerScope logger_;  // the settings carry the log level
  PairingSession pairing_;
  ScopedMachine machine;
  SettingsScope settings_;
};

TEST_F(ConfigTest, EmptyStoreGivesTheDefaultsAndTheirConfigsLines) {
  LogCapture cap(ZELTO_DBG_INFO);
  read_config();
  EXPECT_EQ(settings_->install_path, "");
  EXPECT_EQ(logger().LOG_LEVEL.load(), 3u);
  EXPECT_EQ(pairing_.pair_mode.load(), PAIR_MODE_INVALID);
  EXPECT_EQ(settings_->USB_VENDOR_ID, 0x1209u);
  EXPECT_EQ(settings_->OLD_FW_OUI, 0xFFFFFFFFu);
  EXPECT_EQ(settings_->TLS_TEST_HOST, "127.0.0.1");
  // Every missing installer value costs one error line.
  EXPECT_EQ(cap.count("Error using RegGetValue function for Path: GetLastError = "), 1);
  EXPECT_EQ(cap.count("Error using RegGetValue function for LOG_LEVEL: GetLastError = "), 1);
  EXPECT_EQ(cap.count("Error using RegGetValue function for VDI Session Control: val_size = "), 1);
  EXPECT_EQ(cap.count("USB_VENDOR_ID"), 0);  // optional settings stay quiet when absent
  EXPECT_EQ(settings_->UI_HEADLESS, 0u);
  EXPECT_EQ(cap.count("UI_HEADLESS"), 0);

  LogCapture configs(ZELTO_DBG_INFO);
  write_config_lines(*settings_, pairing_);
  auto lines = configs.lines();
  // Three summary lines and a closing rule of 62 dashes. The log level prints padded to two
  // columns, as "( 3)".
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Configs: Errors (1) Warnings (1) NI_Icons (1) NI_Msg (1)");
  EXPECT_EQ(lines[1], "Configs: Playback (1) Log ( 3) Limit (20) IPP (0) exit (1)");
  EXPECT_EQ(lines[2], "Configs: PairMode (Invalid) Passcode cache (1) vdiSessionControlEnabled (0)");
  EXPECT_EQ(lines[3], std::string(62, '-'));
}

TEST_F(ConfigTest, DwordAcceptsBinaryOfFourBytesOnlyAndKeepsDefaultsOtherwise) {
  write_machine_settings(machine,
                         "\"ERR_MSGBOX_EN\"=\"0\"\n"            // string: default stays, error line
                         "\"WRN_MSGBOX_EN\"=hex:00,00,00,00\n"  // 4-byte binary: accepted
                         "\"NOTIFY_MSG_EN\"=hex:00,00,00\n"     // 3-byte binary: refused
                         "\"SHOW_EXIT\"=dword:00000000\n"
                         "\"PLAYBACK_MODE_EN\"=dword:00000000\n"
                         "\"Path\"=\"/opt/corvala\"\n"
                         "\"USB_VENDOR_ID\"=dword:00001d6b\n"
                         "\"TLS_TEST_HOST\"=\"127.0.0.2\"\n"
                         "\"UI_HEADLESS\"=dword:00000001\n");
  LogCapture cap(ZELTO_DBG_INFO);
  read_config();
  EXPECT_EQ(settings_->ERR_MSGBOX_EN, 1u);
  EXPECT_EQ(cap.count("Error using RegGetValue function for ERR_MSGBOX_EN: GetLastError = "), 1);
  EXPECT_EQ(settings_->WRN_MSGBOX_EN, 0u);
  // The three-byte binary is refused with one error line, and the setting keeps its default of 1.
  EXPECT_EQ(settings_->NOTIFY_MSG_EN, 1u);
  EXPECT_EQ(cap.count("Error using RegGetValue function for NOTIFY_MSG_EN"), 1);
  EXPECT_EQ(settings_->SHOW_EXIT, 0u);
  EXPECT_EQ(settings_->PLAYBACK_MODE_EN, 0u);
  EXPECT_EQ(settings_->install_path, "/opt/corvala");
  EXPECT_EQ(settings_->USB_VENDOR_ID, 0x1d6bu);
  EXPECT_EQ(settings_->TLS_TEST_HOST, "127.0.0.2");
  EXPECT_EQ(settings_->UI_HEADLESS, 1u);
}

TEST_F(ConfigTest, LogLevelReadGatesItsOwnLineAndEveryLaterOne) {
  // At level 4 the LOG_LEVEL line and the later ones appear; at level 0 nothing after it does.
  write_machine_settings(machine, "\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000001\n");
  {
    LogCapture cap(ZELTO_DBG_INFO);
    read_config();
    EXPECT_EQ(cap.count("Read from Registry: LOG_LEVEL = 4"), 1);
    EXPECT_EQ(cap.count("Read from Registry: PLAYBACK_MODE_EN = 1"), 1);
  }
  // Rewriting replaces the previous file, so PLAYBACK_MODE_EN is now absent. At level 4 its error
  // line would show; at level 0 it must not.
  write_machine_settings(machine, "\"LOG_LEVEL\"=dword:00000000\n");
  {
    LogCapture cap(ZELTO_DBG_INFO);
    read_config();
    EXPECT_EQ(logger().LOG_LEVEL.load(), 0u);
    // Errors before the level was read still show; none after it.
    EXPECT_EQ(cap.count("for NOTIFY_ICON_EN"), 1);
    EXPECT_EQ(cap.count("for PLAYBACK_MODE_EN"), 0);
    EXPECT_EQ(cap.count("VDI Session Control"), 0);
  }
}

TEST_F(ConfigTest, PairModeAndCachedCode) {
  struct Case {
    const char* name;
    const char* machine_lines;
    const char* user_lines;
    int mode;
    std::string code;         // pair_code afterwards
    std::string stored_code;  // Paircode in the per-user store afterwards
  };
  // Auto erases the stored code. Manual keeps it only with PASSCODE_CACHE_EN on and the code at
  // most 8 characters. IP pairing forces Manual and erases. Any other text, even a different case,
  // counts as Invalid but still reads the code.
  const Case cases[] = {
      {"Auto erases the cached code", "", "\"PairMode\"=\"Auto\"\n\"Paircode\"=\"ABCDEFGH\"\n", PAIR_MODE_AUTO, "", ""},
      {"other case counts as Invalid and reads the code", "", "\"PairMode\"=\"auto\"\n\"Paircode\"=\"ABCDEFGH\"\n",
       PAIR_MODE_INVALID, "ABCDEFGH", "ABCDEFGH"},
      {"Manual reads the code", "", "\"PairMode\"=\"Manual\"\n\"Paircode\"=\"ABCDEFGH\"\n", PAIR_MODE_MANUAL,
       "ABCDEFGH", "ABCDEFGH"},
      {"Manual without cache erases", "\"PASSCODE_CACHE_EN\"=dword:00000000\n",
       "\"PairMode\"=\"Manual\"\n\"Paircode\"=\"ABCDEFGH\"\n", PAIR_MODE_MANUAL, "", ""},
      {"IP pairing forces Manual and erases", "\"IP_PAIRING_EN\"=dword:00000001\n",
       "\"PairMode\"=\"Auto\"\n\"Paircode\"=\"ABCDEFGH\"\n", PAIR_MODE_MANUAL, "", ""},
      {"a 9-character code does not fit", "", "\"PairMode\"=\"Manual\"\n\"Paircode\"=\"ABCDEFGHI\"\n", PAIR_MODE_MANUAL,
       "", "ABCDEFGHI"},
      {"a PairMode too long for its buffer", "", "\"PairMode\"=\"Manual-ish\"\n", PAIR_MODE_INVALID, "", "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_machine_settings(machine, c.machine_lines);
    write_user_settings(machine, c.user_lines);
    LogCapture cap(ZELTO_DBG_INFO);
    read_config();
    EXPECT_EQ(pairing_.pair_mode.load(), c.mode);
    EXPECT_EQ(pairing_.pair_code(), c.code);
    EXPECT_EQ(stored_pair_code(), c.stored_code);
    // "ABCDEFGHI" contains "ABCDEFGH", so this one search covers the longer code as well.
    EXPECT_EQ(cap.text().find("ABCDEFGH"), std::string::npos) << "the pairing code is never logged";
  }
}

TEST_F(ConfigTest, MissingPerUserKeyLeavesTheCacheUnusedAndLogsEachWrite) {
  // Writes and then removes the per-user file, so the per-user key is absent during the read and
  // the writes.
  write_user_settings(machine, "");
  std::remove(user_registry_path(machine).c_str());
  LogCapture cap(ZELTO_DBG_INFO);
  read_config();
  EXPECT_EQ(pairing_.pair_mode.load(), PAIR_MODE_INVALID);
  EXPECT_EQ(pairing_.pair_code(), "");
  pairing_.pair_mode.store(PAIR_MODE_MANUAL);
  setConfigPairMode(pairing_);
  setConfigPairCode("ABCDEFGH");
  EXPECT_EQ(clearConfigPairCode(pairing_), -1);
  // The mode write, the code write and the clear each fail to open the key and log once; only the
  // clear reports it, with -1.
  EXPECT_EQ(cap.count("Error using RegOpenKeyEx function for hKey"), 3);
  EXPECT_FALSE(file_exists(user_registry_path(machine))) << "the key is never created by the program";
}

TEST_F(ConfigTest, PerUserWritersStoreTheirTexts) {
  write_user_settings(machine, "");
  // Captures at the fullest level so the invalidation line below is caught whatever level it is
  // logged at.
  LogCapture cap(ZELTO_DBG_FULL);
  pairing_.pair_mode.store(PAIR_MODE_MANUAL);
  setConfigPairMode(pairing_);
  setConfigPairCode("QWERTYUI");
  EXPECT_EQ(getConfigPairMode(), PAIR_MODE_MANUAL);
  EXPECT_EQ(stored_pair_code(), "QWERTYUI");
  // A mode outside the known values is stored as the text "Invalid" and reads back as
  // PAIR_MODE_INVALID.
  pairing_.pair_mode.store(7);
  setConfigPairMode(pairing_);
  EXPECT_EQ(getConfigPairMode(), PAIR_MODE_INVALID);
  EXPECT_NE(read_file(user_registry_path(machine)).find("\"PairMode\"=\"Invalid\""), std::string::npos);
  pairing_.set_pair_code("QWERTYUI");
  // A successful clear returns 0, empties both the in-memory code and the stored value, and logs
  // its line once.
  EXPECT_EQ(clearConfigPairCode(pairing_), 0);
  EXPECT_EQ(pairing_.pair_code(), "");
  EXPECT_EQ(stored_pair_code(), "");
  EXPECT_EQ(cap.count("Invalidated Paircode"), 1);
}

}  // namespace
