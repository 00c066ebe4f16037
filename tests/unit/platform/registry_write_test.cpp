// Writing the registry files: only the value's own line changes, values read back exactly, keys
// and files are made once with their modes, and writers in several processes lose nothing.
#include "platform/os/registry.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/platform/registry_test_fixture.h"

namespace {

using namespace registry_testing;

// Lists the names of the folder's entries other than . and .., or nothing when the folder cannot
// be opened.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Keeps the permission bits including the set-id and sticky bits; returns 0xFFFFFFFF when stat
// fails, which matches no expected mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// Besides the target key, the file holds a comment, an unreadable line, blank lines, a
// current-user section and a hex value continued over two lines, all of which a write must leave
// byte for byte.
const char kKeptFile[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "; settings written by the installer\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"
    "\"Level\"=dword:00000003\n"
    "\"Path\"=\"/opt/corvala\"\n"
    "a line nobody understands\n"
    "\n"
    "[HKEY_CURRENT_USER\\Stray]\n"
    "\"S\"=dword:00000001\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Other]\n"
    "\"Blob\"=hex:01,02,\\\n"
    "  03\n";

TEST_F(RegistryTest, WriteChangesOnlyItsOwnLine) {
  write_machine(kKeptFile);
  // Another spelling of the key and the name still replaces the existing line.
  ASSERT_EQ(write_value(Hive::LocalMachine, "software\\CORVALA\\corvala zelto vevivuzir\\", "LEVEL",
                        platform::kRegDword, {0x2a, 0, 0, 0}),
            0);
  std::string expected = kKeptFile;
  // 22 is the old line's length; the new line is as long, with the value in lower-case hex.
  expected.replace(expected.find("\"Level\"=dword:00000003"), 22, "\"Level\"=dword:0000002a");
  EXPECT_EQ(machine_text(), expected);

  // A new value goes after the last value of its key, before anything that follows.
  ASSERT_EQ(write_value(Hive::LocalMachine, kKey, "Name", platform::kRegSz, text("x")), 0);
  // Name lands right after Path, the key's last value, and before the unreadable line.
  expected.insert(expected.find("a line nobody"), "\"Name\"=\"x\"\n");
  EXPECT_EQ(machine_text(), expected);
}

TEST_F(RegistryTest, WrittenValuesReadBackExactly) {
  write_machine("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n");
  // The bytes run 0, 7, 14 and on, wrapping past 255; at 100 bytes the blob needs more than one
  // line.
  Bytes long_blob(100);
  for (size_t i = 0; i < long_blob.size(); ++i) long_blob[i] = static_cast<uint8_t>(i * 7);
  using namespace platform;
  struct Case {
    const char* what;
    Dword type;
    Bytes data;
    const char* line;  // the line as written, "" where it is not checked
  };
  // A DWORD is written in hex with its bytes reversed, so 2a,00,00,80 becomes 8000002a. A DWORD of
  // other than four bytes falls back to hex(4). Text holding a line end or an inner zero is
  // written as hex(1) with its zero.
  const Case cases[] = {
      {"escaped text", kRegSz, text("a\\b\"c"), "\"V\"=\"a\\\\b\\\"c\""},
      {"text without zero", kRegSz, bytes_of("abc"), "\"V\"=\"abc\""},
      {"dword", kRegDword, {0x2a, 0, 0, 0x80}, "\"V\"=dword:8000002a"},
      {"binary", kRegBinary, {1, 2, 0xff}, "\"V\"=hex:01,02,ff"},
      {"empty binary", kRegBinary, {}, "\"V\"=hex:"},
      {"qword", kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}, "\"V\"=hex(b):01,02,03,04,05,06,07,08"},
      {"short dword", kRegDword, {1, 2}, "\"V\"=hex(4):01,02"},
      {"text with a line end", kRegSz, text("a\nb"), "\"V\"=hex(1):61,0a,62,00"},
      {"text with a zero inside", kRegSz, {'a', 0, 'b', 0}, "\"V\"=hex(1):61,00,62,00"},
      {"multi", kRegMultiSz, {'a', 0, 'b', 0, 0}, "\"V\"=hex(7):61,00,62,00,00"},
      {"long binary", kRegBinary, long_blob, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(write_value(Hive::LocalMachine, "K", "V", c.type, c.data), 0);
    ReadResult r = read_value(Hive::LocalMachine, "K", "V");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.type, c.type);
    Bytes expected = c.data;
    // Text reads back ending in a zero, so abc written without one is expected as a, b, c, 0.
    if (c.type == kRegSz && (expected.empty() || expected.back() != 0)) expected.push_back(0);
    EXPECT_EQ(r.data, expected);
    std::string file = machine_text();
    if (*c.line) {
      // The line ends on both sides make this match a whole line, not part of a longer one.
      EXPECT_THAT(file, ::testing::HasSubstr(std::string("\n") + c.line + "\n"));
    }
    std::istringstream lines(file);
    // No line may pass 80 characters, so the 100-byte blob must be split over continued lines.
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;
  }
}

TEST_F(RegistryTest, WriteKeepsTheFilesLineEndsAndHeader) {
  // The appended B line must use CRLF too, and the REGEDIT4 header must stay.
  write_machine("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"A\"=dword:00000001\r\n");
  ASSERT_EQ(write_value(Hive::LocalMachine, "K", "B", platform::kRegDword, {2, 0, 0, 0}), 0);
  EXPECT_EQ(machine_text(),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"A\"=dword:00000001\r\n"
            "\"B\"=dword:00000002\r\n");
}

TEST_F(RegistryTest, CarriageReturnsBeforeALineEndBelongToIt) {
  // A file edited on both systems: Unix line ends first, stray carriage returns later.
  write_machine("[HKEY_LOCAL_MACHINE\\K]\n\"M\"=dword:00000002\r\r\n\"E\"=dword:00000003\r");
  // The second pass reads the file as the first write rewrote it.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as edited" : "after a write");
    EXPECT_EQ(read_value(Hive::LocalMachine, "K", "M").data, Bytes({2, 0, 0, 0}));
    EXPECT_EQ(read_value(Hive::LocalMachine, "K", "E").data, Bytes({3, 0, 0, 0}));
    ASSERT_EQ(write_value(Hive::LocalMachine, "K", "N", platform::kRegDword, {4, 0, 0, 0}), 0);
  }
}

TEST_F(RegistryTest, WriteToMissingKeyOrFileChangesNothing) {
  const Bytes one = {1, 0, 0, 0};
  // With no machine file, the write reports not found and creates none.
  EXPECT_EQ(write_value(Hive::LocalMachine, kKey, "Level", platform::kRegDword, one), platform::kErrorFileNotFound);
  EXPECT_FALSE(testing_support::file_exists(platform::paths::machine_registry_file()));

  write_machine(kKeptFile);
  EXPECT_EQ(write_value(Hive::LocalMachine, "SOFTWARE\\Corvala\\Missing", "Level", platform::kRegDword, one),
            platform::kErrorFileNotFound);
  // The key of another hive in the same file does not count.
  EXPECT_EQ(write_value(Hive::LocalMachine, "Stray", "S", platform::kRegDword, one), platform::kErrorFileNotFound);
  // Both refused writes left the file byte for byte as it was.
  EXPECT_EQ(machine_text(), kKeptFile);
  EXPECT_EQ(platform::reg_open_key(Hive::LocalMachine, "SOFTWARE\\Corvala\\Missing"), platform::kErrorFileNotFound);
}

TEST_F(RegistryTest, KeysExistWithTheirSubkeys) {
  write_machine(kKeptFile);
  using platform::reg_open_key;
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, kKey), 0);
  // software\corvala exists only as the parent of a section, and is found despite other case and a
  // trailing backslash.
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, "software\\corvala\\"), 0);
  // The empty key is the hive's root and exists.
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, ""), 0);
  // A key must match whole components; Corv, a prefix of Corvala, is not found.
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, "SOFTWARE\\Corv"), platform::kErrorFileNotFound);
  // A parent known only through its subkeys can be written to.
  EXPECT_EQ(write_value(Hive::LocalMachine, "SOFTWARE\\Corvala", "P", platform::kRegDword, {5, 0, 0, 0}), 0);
  EXPECT_EQ(read_value(Hive::LocalMachine, "SOFTWARE\\Corvala", "P").data, Bytes({5, 0, 0, 0}));
}

TEST_F(RegistryTest, CreateKeyMakesFolderFileAndSectionOnce) {
  const std::string user_file = platform::paths::user_registry_file();
  // The first create makes the folder, the file with its version 5.00 header, and the section.
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, kKey), 0);
  EXPECT_EQ(mode_of(platform::paths::user_config_dir()), 0700u);
  EXPECT_EQ(read_file(user_file),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n");
  // Another spelling of the same key, and its parent, add no section; SOFTWARE\Second is appended
  // after a blank line.
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, "software\\corvala\\corvala zelto vevivuzir\\"), 0);
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, "SOFTWARE\\Corvala"),
            0);  // exists as a parent
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, "SOFTWARE\\Second"), 0);
  EXPECT_EQ(read_file(user_file),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Second]\n");
  EXPECT_EQ(write_value(Hive::CurrentUser, "SOFTWARE\\Second", "V", platform::kRegSz, text("v")), 0);
  EXPECT_EQ(read_value(Hive::CurrentUser, "SOFTWARE\\Second", "V").data, text("v"));

  // Refused: an empty component between two backslashes, a leading backslash, and a line end.
  for (const char* bad : {"A\\\\B", "\\A", "A\nB"}) {
    EXPECT_EQ(platform::reg_create_key(Hive::CurrentUser, bad), platform::kErrorInvalidParameter) << bad;
  }
  EXPECT_EQ(write_value(Hive::CurrentUser, kKey, "a\nb", platform::kRegSz, text("v")),
            platform::kErrorInvalidParameter);
}

TEST_F(RegistryTest, FileModesAreEnforcedAndNoTemporaryFileStays) {
  const std::string user_file = platform::paths::user_registry_file();
  write_file(user_file, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n");
  // The modes start the other way round: the user file world-readable, the machine file private.
  chmod(user_file.c_str(), 0644);
  write_machine("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n");
  chmod(platform::paths::machine_registry_file().c_str(), 0600);
  for (int i = 0; i < 5; ++i) {
    Bytes v = {static_cast<uint8_t>(i), 0, 0, 0};
    ASSERT_EQ(write_value(Hive::CurrentUser, "K", "V" + std::to_string(i), platform::kRegDword, v), 0);
    ASSERT_EQ(write_value(Hive::LocalMachine, "K", "V" + std::to_string(i), platform::kRegDword, v), 0);
  }
  // The writes reset the modes: 0600 for the user file, 0644 for the machine file.
  EXPECT_EQ(mode_of(user_file), 0600u);
  EXPECT_EQ(mode_of(platform::paths::machine_registry_file()), 0644u);
  // Each folder holds only its registry file, so no temporary file is left behind.
  EXPECT_THAT(files_in(platform::paths::user_config_dir()), ::testing::ElementsAre("user.reg"));
  EXPECT_THAT(files_in(platform::paths::machine_config_dir()), ::testing::ElementsAre("machine.reg"));
}

TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
  write_machine("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n");
  constexpr int kProcesses = 4;
  constexpr int kValuesEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child writes fifteen values named after its index; the parent only collects the
    // children.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        // Bytes p and i make each value unique to its writer and position.
        Bytes v = {static_cast<uint8_t>(p), static_cast<uint8_t>(i), 0, 0};
        std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
        if (write_value(Hive::LocalMachine, "K", name, platform::kRegDword, v) != 0) ++failures;
      }
      // _exit skips atexit handlers and static destructors in the child; the status tells the
      // parent whether every write succeeded.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed or had a failed write fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Every child's values must be in the file, so no writer's rewrite dropped another's.
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValuesEach; ++i) {
      std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
      EXPECT_EQ(read_value(Hive::LocalMachine, "K", name).data,
                Bytes({static_cast<uint8_t>(p), static_cast<uint8_t>(i), 0, 0}))
          << name;
    }
  }
}

}  // namespace
