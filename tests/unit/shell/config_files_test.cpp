// Settings files as people write them: saved by the registry editor (UTF-16LE with its mark),
// copied out of a shell heredoc, typed by hand. Each fault is named by file and line in the log,
// beside the reader's own lines, and the settings it spoils keep their defaults.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "shell/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/logger_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/settings_scope.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

// First line of a registry editor export, followed by a blank line, with CRLF endings as the
// editor writes them.
const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kMachineKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\r\n";
const std::string kUserKey = "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\r\n";
// A sound machine file with four values. TLS_TEST_HOST holds multibyte UTF-8, so the UTF-16
// conversion and the reader handle more than ASCII.
const std::string kGoodMachine = kHeader + kMachineKey +
                                 "\"LOG_LEVEL\"=dword:00000004\r\n"
                                 "\"PLAYBACK_MODE_EN\"=dword:00000000\r\n"
                                 "\"Path\"=\"/opt/corvala\"\r\n"
                                 "\"TLS_TEST_HOST\"=\"h\xC3\xB4te-\xF0\x9F\x93\x9E\"\r\n";
const std::string kGoodUser = kHeader + kUserKey + "\"PairMode\"=\"Manual\"\r\n";

// UTF-16LE of an ASCII/UTF-8 text, as the registry editor saves it (code points beyond the BMP as
// surrogate pairs), with or without its byte order mark.
std::string utf16le(const std::string& utf8, bool mark) {
  // Decodes UTF-8 to code points. The lead byte sets how many continuation bytes follow, and the
  // input must be well formed because continuation bytes are not checked.
  std::u32string points;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int more = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    // The lead byte keeps 0x3F >> more of its bits: 0x1F, 0x0F or 0x07. For example, C3 A9 gives
    // (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
    char32_t c = more == 0 ? b : b & (0x3F >> more);
    for (int k = 1; k <= more; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    points += c;
    i += 1 + more;
  }
  // FF FE is the UTF-16LE byte order mark.
  std::string out = mark ? std::string("\xFF\xFE") : std::string();
  // Writes a 16-bit unit low byte first, which makes the output little-endian.
  auto unit = [&out](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (char32_t c : points) {
    if (c < 0x10000) {
      unit(c);
    } else {
      // A code point above 0xFFFF becomes a surrogate pair. For 0x1F600: 0xF600 >> 10 = 0x3D gives
      // 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

class ConfigFilesTest : public ::testing::Test {
 protected:
  // nullopt: the file is not there.
  static void files(const ScopedMachine& m, const std::optional<std::string>& machine_bytes,
                    const std::optional<std::string>& user_bytes) {
    // An absent optional leaves that file unwritten, which gives the "missing" row its missing
    // machine file.
    if (machine_bytes) write_file(machine_registry_path(m), *machine_bytes);
    if (user_bytes) write_file(user_registry_path(m), *user_bytes);
  }
  void read_config() {
    ZeltoSetDefaultConfig(*settings_);
    // Pair mode is set to AUTO before the read, so a result of INVALID shows that the read itself
    // set it.
    pairing_session_->pair_mode.store(PAIR_MODE_AUTO);
    ZeltoReadConfig(*settings_, *pairing_session_);
  }
  LoggerScope logger_;
  PairingSessionScope pairing_session_;
  SettingsScope settings_;
};

TEST_F(ConfigFilesTest, EachBadFileIsNamedByFileAndLineAndItsSettingsKeepTheirDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> machine;
    std::optional<std::string> user;
    // The one line that names the fault: the file's path comes first ("@M" or "@U").
    std::string named;
    // The reader's own line that is still there.
    std::string own;
  };
  // The shared text of the missing-user-key line. Its placeholder @U stands at both ends once the
  // row adds it.
  const std::string missing_user_key =
      ": no key [HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]; write the line "
      "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir] into ";
  const Case cases[] = {
      {"missing", std::nullopt, kGoodUser, "@M cannot be read (No such file or directory)",
       "Error using RegGetValue function for Path: GetLastError"},
      {"empty", "", kGoodUser, "@M is empty: no key [HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]",
       "Error using RegGetValue function for LOG_LEVEL"},
      {"garbage",
       "\x7F"
       "ELF binary, not settings\n",
       kGoodUser,
       "@M line 1: \x7F"
       "ELF binary, not settings is neither a key, a value nor a comment",
       "Error using RegGetValue function for LOG_LEVEL"},
      {"UTF-16LE without its mark", utf16le(kGoodMachine, false), kGoodUser,
       "@M is UTF-16 text without its byte order mark and is not read",
       "Error using RegGetValue function for LOG_LEVEL"},
      {"UTF-16LE with its mark, a dword that is not hex",
       utf16le(kHeader + kMachineKey + "\"LOG_LEVEL\"=dword:4g\r\n\"PLAYBACK_MODE_EN\"=dword:x\r\n", true), kGoodUser,
       "@M line 4: \"LOG_LEVEL\"=dword:4g is not a dword: it takes 1 to 8 hexadecimal digits",
       "Error using RegGetValue function for LOG_LEVEL"},
      {"the doubled-backslash key of a shell heredoc",
       kHeader + "[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Corvala\\\\Corvala Zelto Vevivuzir]\r\n\"LOG_LEVEL\"=dword:4\r\n",
       kGoodUser,
       "@M line 3: [HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Corvala\\\\Corvala Zelto Vevivuzir] has doubled backslashes",
       "Error using RegGetValue function for LOG_LEVEL"},
      {"a dword that is not hex", kHeader + kMachineKey + "\r\n\"LOG_LEVEL\"=dword:0x4\r\n", kGoodUser,
       "@M line 5: \"LOG_LEVEL\"=dword:0x4 is not a dword", "Error using RegGetValue function for LOG_LEVEL"},
      {"a string where a dword belongs", kHeader + kMachineKey + "\"LOG_LEVEL\"=\"4\"\r\n", kGoodUser,
       "@M line 4: \"LOG_LEVEL\"=\"4\" is a string where a dword belongs; the setting keeps its default",
       "Error using RegGetValue function for LOG_LEVEL"},
      {"a missing user key", kHeader + kMachineKey, kHeader, "@U" + missing_user_key + "@U",
       "Error using RegGetValue function for PairMode"},
      {"an empty user.reg", kHeader + kMachineKey, "",
       "@U is empty: no key [HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]; write the lines "
       "Windows Registry Editor Version 5.00 and [HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir] into "
       "@U",
       "Error using RegGetValue function for PairMode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own machine folder, so files from one row cannot leak into the next.
    ScopedMachine m;  // each row in a machine folder of its own
    files(m, c.machine, c.user);
    std::string named = c.named;
    // Replaces every "@M" and "@U" (two characters each) with the row's real path. The loop
    // catches repeats, as the user-key rows carry @U twice.
    for (auto [mark, path] : {std::pair{"@M", machine_registry_path(m)}, std::pair{"@U", user_registry_path(m)}}) {
      for (std::size_t at; (at = named.find(mark)) != std::string::npos;) named.replace(at, 2, path);
    }
    LogCapture cap(ZELTO_DBG_INFO);
    read_config();
    // Exactly one line names the fault, so each fault is reported once and not once per setting.
    EXPECT_EQ(cap.count(named), 1) << cap.text();
    EXPECT_GE(cap.count(c.own), 1) << cap.text();
    // In every row the machine file is bad or absent, so its values keep their defaults: level
    // kDefaultLogLevel, playback 1, empty path.
    EXPECT_EQ(logger().LOG_LEVEL.load(), kDefaultLogLevel);
    EXPECT_EQ(settings_->PLAYBACK_MODE_EN, 1u);
    EXPECT_EQ(settings_->install_path, "");
    // Only rows with a bad user file expect the mode to fall to INVALID; the others read Manual
    // from kGoodUser.
    if (c.user != kGoodUser) {
      EXPECT_EQ(pairing_session_->pair_mode.load(), PAIR_MODE_INVALID);
    }
  }
}

TEST_F(ConfigFilesTest, TheRegistryEditorsUtf16ExportIsReadAsTheUtf8File) {
  struct Read {
    uint32_t level, playback;
    std::string path, tls_host;
    int pair_mode;
    std::string log;
  };
  // Reads one pair of files in a fresh machine folder and keeps only error-level log text, so
  // warnings about the file would show there.
  auto read_with = [this](const std::string& machine_bytes, const std::string& user_bytes) {
    ScopedMachine m;
    files(m, machine_bytes, user_bytes);
    LogCapture cap(ZELTO_DBG_ERR);
    read_config();
    return Read{logger().LOG_LEVEL.load(), settings_->PLAYBACK_MODE_EN,        settings_->install_path,
                settings_->TLS_TEST_HOST,  pairing_session_->pair_mode.load(), cap.text()};
  };
  const Read utf8 = read_with(kGoodMachine, kGoodUser);
  const Read utf16 = read_with(utf16le(kGoodMachine, true), utf16le(kGoodUser, true));
  EXPECT_EQ(utf8.level, 4u);
  EXPECT_EQ(utf8.playback, 0u);
  EXPECT_EQ(utf8.path, "/opt/corvala");
  EXPECT_EQ(utf8.tls_host, "h\xC3\xB4te-\xF0\x9F\x93\x9E");
  EXPECT_EQ(utf8.pair_mode, PAIR_MODE_MANUAL);
  EXPECT_EQ(utf16.level, utf8.level);
  EXPECT_EQ(utf16.playback, utf8.playback);
  EXPECT_EQ(utf16.path, utf8.path);
  EXPECT_EQ(utf16.tls_host, utf8.tls_host);
  EXPECT_EQ(utf16.pair_mode, utf8.pair_mode);
  // A fault would be named by line, so a sound UTF-16 file must produce no " line " text and no
  // encoding complaint.
  EXPECT_EQ(utf16.log.find(" line "), std::string::npos) << "a sound file names no line: " << utf16.log;
  EXPECT_EQ(utf16.log.find("UTF-16"), std::string::npos) << utf16.log;
}

TEST_F(ConfigFilesTest, AWriteKeepsTheRegistryEditorsEncoding) {
  ScopedMachine m;
  // The machine file is UTF-8 and the user file UTF-16 with its mark, so the write below must
  // follow each file's own encoding.
  files(m, kGoodMachine, utf16le(kGoodUser, true));
  read_config();
  setConfigPairCode("12345");
  const std::string stored = read_file(user_registry_path(m));
  ASSERT_EQ(stored.substr(0, 2), "\xFF\xFE");
  // The needles are encoded without a mark because they sit in the middle of the file.
  EXPECT_NE(stored.find(utf16le("\"Paircode\"=\"12345\"", false)), std::string::npos);
  EXPECT_NE(stored.find(utf16le("\"PairMode\"=\"Manual\"", false)), std::string::npos);
}

}  // namespace
