#include "platform/os/registry.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Dword;
using platform::Hive;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kKey = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir";
constexpr Dword kBigBuffer = 512;

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes text(std::string_view s) {  // a string value as returned: with its terminating zero
  Bytes b = bytes_of(s);
  b.push_back(0);
  return b;
}

struct ReadResult {
  long rc = -1;
  Dword type = 0xDEAD;
  Bytes data;
};

ReadResult read_value(Hive hive, std::string_view key, std::string_view name,
                      Dword flags = platform::kRrfRtAny) {
  ReadResult r;
  Bytes buf(kBigBuffer, 0xEE);
  Dword size = kBigBuffer;
  r.rc = platform::reg_get_value(hive, key, name, flags, &r.type, buf.data(), &size);
  if (r.rc == 0) r.data.assign(buf.begin(), buf.begin() + size);
  return r;
}

long write_value(Hive hive, std::string_view key, std::string_view name, Dword type,
                 const Bytes& data) {
  return platform::reg_set_value(hive, key, name, type, data.data(),
                                 static_cast<Dword>(data.size()));
}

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

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

class RegistryTest : public ::testing::Test {
 protected:
  testing_support::ScopedMachine machine_;
  void write_machine(const std::string& content) {
    write_file(platform::paths::machine_registry_file(), content);
  }
  std::string machine_text() { return read_file(platform::paths::machine_registry_file()); }
};

const char kTypedFile[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"
    "\"Level\"=dword:00000003\n"
    "\"Bin4\"=hex:01,02,03,04\n"
    "\"Bin3\"=hex:01,02,03\n"
    "\"Bin5\"=hex:01,02,03,04,05\n"
    "\"Bin8\"=hex:01,02,03,04,05,06,07,08\n"
    "\"Path\"=\"/opt/corvala\"\n"
    "@=\"default text\"\n"
    "\"Multi\"=hex(7):61,00,62,00,00\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,80\n"
    "\"NoZero\"=hex(1):61,62\n"
    "\"Odd\"=hex(5):00,00,00,01\n";

TEST_F(RegistryTest, TypedReadsFollowTheRestrictionFlags) {
  write_machine(kTypedFile);
  using namespace platform;
  struct Case {
    const char* name;
    Dword flags;
    long rc;
    Dword type;
    Bytes data;
  };
  const Case cases[] = {
      {"Level", kRrfRtDword, 0, kRegDword, {3, 0, 0, 0}},
      {"Level", kRrfRtRegDword, 0, kRegDword, {3, 0, 0, 0}},
      {"Bin4", kRrfRtDword, 0, kRegBinary, {1, 2, 3, 4}},
      {"Bin3", kRrfRtDword, kErrorDatatypeMismatch, 0, {}},
      {"Bin5", kRrfRtDword, kErrorDatatypeMismatch, 0, {}},
      {"Bin3", kRrfRtRegBinary, 0, kRegBinary, {1, 2, 3}},     // size only matters for DWORD reads
      {"Bin4", kRrfRtRegDword, kErrorUnsupportedType, 0, {}},  // binary needs the binary flag
      {"Bin8", kRrfRtQword, 0, kRegBinary, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"Bin4", kRrfRtQword, kErrorDatatypeMismatch, 0, {}},
      {"Path", kRrfRtDword, kErrorUnsupportedType, 0, {}},
      {"Level", kRrfRtRegSz, kErrorUnsupportedType, 0, {}},
      {"Path", kRrfRtRegSz, 0, kRegSz, text("/opt/corvala")},
      {"", kRrfRtRegSz, 0, kRegSz, text("default text")},
      {"NoZero", kRrfRtRegSz, 0, kRegSz, text("ab")},
      {"Multi", kRrfRtRegMultiSz, 0, kRegMultiSz, {'a', 0, 'b', 0, 0}},
      {"Multi", kRrfRtRegSz, kErrorUnsupportedType, 0, {}},
      {"Big", kRrfRtQword, 0, kRegQword, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {"Odd", kRrfRtAny, 0, 5, {0, 0, 0, 1}},
      {"Odd", kRrfRtDword, kErrorUnsupportedType, 0, {}},
      {"Missing", kRrfRtAny, kErrorFileNotFound, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    ReadResult r = read_value(Hive::LocalMachine, kKey, c.name, c.flags);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.data, c.data);
    }
  }
}

TEST_F(RegistryTest, MissingKeyFileOrHiveGivesNotFound) {
  EXPECT_EQ(read_value(Hive::LocalMachine, kKey, "Level").rc, platform::kErrorFileNotFound);
  EXPECT_EQ(platform::reg_open_key(Hive::LocalMachine, kKey), platform::kErrorFileNotFound);
  write_machine(kTypedFile);
  EXPECT_EQ(read_value(Hive::LocalMachine, "SOFTWARE\\Corvala\\Other", "Level").rc,
            platform::kErrorFileNotFound);
  // The machine file holds HKEY_LOCAL_MACHINE only; the same key is absent for the user.
  EXPECT_EQ(read_value(Hive::CurrentUser, kKey, "Level").rc, platform::kErrorFileNotFound);
  write_file(platform::paths::user_registry_file(),
             "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"
             "\"Level\"=dword:00000001\n");
  EXPECT_EQ(read_value(Hive::CurrentUser, kKey, "Level").rc, platform::kErrorFileNotFound);
}

TEST_F(RegistryTest, BufferSizesFollowRegGetValue) {
  write_machine(kTypedFile);
  const Dword needed = sizeof("/opt/corvala");  // counts the zero
  Dword size = 0;
  Dword type = 0;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtRegSz, &type,
                                    nullptr, &size),
            0);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(type, platform::kRegSz);

  char small[8];
  size = sizeof small;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtRegSz,
                                    nullptr, small, &size),
            platform::kErrorMoreData);
  EXPECT_EQ(size, needed);

  std::vector<char> exact(needed, 'x');
  size = needed;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtRegSz,
                                    nullptr, exact.data(), &size),
            0);
  EXPECT_EQ(size, needed);
  EXPECT_STREQ(exact.data(), "/opt/corvala");

  Dword dword = 0;
  size = 2;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Level", platform::kRrfRtDword,
                                    nullptr, &dword, &size),
            platform::kErrorMoreData);
  EXPECT_EQ(size, 4u);

  // Existence check without data or size; data without a size is a caller error.
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Level", platform::kRrfRtDword,
                                    nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Level", platform::kRrfRtDword,
                                    nullptr, &dword, nullptr),
            platform::kErrorInvalidParameter);
  // A type error is reported before a size problem, as RegGetValue does.
  size = 1;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtDword,
                                    nullptr, &dword, &size),
            platform::kErrorUnsupportedType);
}

// A hand-edited file with every oddity the format allows or a person is likely to leave.
const char kQuirkyFile[] =
    "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment [HKEY_LOCAL_MACHINE\\Fake]\r\n"
    "[hkey_local_machine\\software\\corvala\\CORVALA ZELTO VEVIVUZIR\\]\r\n"
    "\"Escaped\"=\"C:\\\\dir\\\\ \\\"q\\\"\"\r\n"
    "\"Kept\"=\"a\\nb\"\r\n"
    "\"Long\"=hex:01,02,\\\r\n"
    "  03,04\r\n"
    "  \"Spaced\" = dword:0000000A  \r\n"
    "this line is garbage\r\n"
    "\"Unterminated=\"oops\r\n"
    "\"BadHex\"=hex:zz\r\n"
    "\"BadDword\"=dword:123456789\r\n"
    "\"Deleted\"=-\r\n"
    "\"AfterGarbage\"=dword:00000001\r\n"
    "\"Dup\"=dword:1\r\n"
    "\"dup\"=dword:2\r\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Deleted]\r\n"
    "\"Orphan\"=dword:5\r\n"
    "[HKEY_CLASSES_ROOT\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\r\n"
    "\"Foreign\"=dword:6\r\n"
    "[HKLM\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\r\n"
    "\"Second\"=\"merged\"\r\n"
    "\"Cut\"=hex:01,\\\r\n"
    "[HKEY_LOCAL_MACHINE\\Short]\r\n"
    "\"Y\"=dword:00000009";

TEST_F(RegistryTest, ParserToleratesHandEditedFiles) {
  write_machine(kQuirkyFile);
  using namespace platform;
  struct Case {
    const char* key;
    const char* name;
    long rc;
    Bytes data;
  };
  const Case cases[] = {
      {kKey, "Escaped", 0, text("C:\\dir\\ \"q\"")},
      {kKey, "KEPT", 0, text("a\\nb")},  // other backslashes stay as written
      {kKey, "Long", 0, {1, 2, 3, 4}},   // continued on the next line
      {kKey, "spaced", 0, {10, 0, 0, 0}},
      {kKey, "Unterminated", kErrorFileNotFound, {}},
      {kKey, "BadHex", kErrorFileNotFound, {}},
      {kKey, "BadDword", kErrorFileNotFound, {}},
      {kKey, "Deleted", kErrorFileNotFound, {}},
      {kKey, "AfterGarbage", 0, {1, 0, 0, 0}},
      {kKey, "DUP", 0, {2, 0, 0, 0}},  // the last definition wins
      {kKey, "Orphan", kErrorFileNotFound, {}},
      {"SOFTWARE\\Deleted", "Orphan", kErrorFileNotFound, {}},
      {kKey, "Foreign", kErrorFileNotFound, {}},
      {kKey, "Second", 0, text("merged")},  // a key's sections add up
      {kKey, "Cut", 0, {1}},                // a list cut short by the next section
      {"short\\\\", "y", 0, {9, 0, 0, 0}},  // no line end at the end of the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.name);
    ReadResult r = read_value(Hive::LocalMachine, c.key, c.name);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.data, c.data);
    }
  }
}

TEST_F(RegistryTest, NulBytesAndJunkAreReadWithoutHarm) {
  const char raw[] = "[HKEY_LOCAL_MACHINE\\K]\n\"A\"=dword:1\0\n\"B\"=\"x\0y\"\n";
  const std::string with_nul(raw, sizeof raw - 1);
  write_machine(with_nul);
  EXPECT_EQ(read_value(Hive::LocalMachine, "K", "A").rc, platform::kErrorFileNotFound);
  EXPECT_EQ(read_value(Hive::LocalMachine, "K", "B").data, Bytes({'x', 0, 'y', 0}));

  // Random junk through the real files; the parser itself meets many more in
  // registry_file_test.cpp. A write must neither fail nor lose a value readable before it.
  const std::vector<std::string> pieces = {
      "[HKEY_LOCAL_MACHINE\\K]",
      "\"A\"=",
      "@=",
      "\"",
      "dword:",
      "hex:",
      "00,",
      "\\",
      "\n",
      "\r\n",
      ";",
      std::string("\0", 1),
      "\xff\xfe",
      "=",
      "\n  ",
  };
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::string content;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) content += pieces[rng() % pieces.size()];
    SCOPED_TRACE(::testing::PrintToString(content));
    write_machine(content);
    ReadResult before = read_value(Hive::LocalMachine, "K", "A");
    ASSERT_EQ(platform::reg_create_key(Hive::LocalMachine, "K"), 0);
    const Bytes fresh = {0xAB, 0xCD};
    ASSERT_EQ(write_value(Hive::LocalMachine, "K", "New", platform::kRegBinary, fresh), 0);
    EXPECT_EQ(read_value(Hive::LocalMachine, "K", "New").data, fresh);
    ReadResult after = read_value(Hive::LocalMachine, "K", "A");
    EXPECT_EQ(after.rc, before.rc);
    EXPECT_EQ(after.data, before.data);
  }
}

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
  expected.replace(expected.find("\"Level\"=dword:00000003"), 22, "\"Level\"=dword:0000002a");
  EXPECT_EQ(machine_text(), expected);

  // A new value goes after the last value of its key, before anything that follows.
  ASSERT_EQ(write_value(Hive::LocalMachine, kKey, "Name", platform::kRegSz, text("x")), 0);
  expected.insert(expected.find("a line nobody"), "\"Name\"=\"x\"\n");
  EXPECT_EQ(machine_text(), expected);
}

TEST_F(RegistryTest, WrittenValuesReadBackExactly) {
  write_machine("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n");
  Bytes long_blob(100);
  for (size_t i = 0; i < long_blob.size(); ++i) long_blob[i] = static_cast<uint8_t>(i * 7);
  using namespace platform;
  struct Case {
    const char* what;
    Dword type;
    Bytes data;
    const char* line;  // the line as written, "" where it is not checked
  };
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
    if (c.type == kRegSz && (expected.empty() || expected.back() != 0)) expected.push_back(0);
    EXPECT_EQ(r.data, expected);
    std::string file = machine_text();
    if (*c.line) {
      EXPECT_THAT(file, ::testing::HasSubstr(std::string("\n") + c.line + "\n"));
    }
    std::istringstream lines(file);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;
  }
}

TEST_F(RegistryTest, WriteKeepsTheFilesLineEndsAndHeader) {
  write_machine("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"A\"=dword:00000001\r\n");
  ASSERT_EQ(write_value(Hive::LocalMachine, "K", "B", platform::kRegDword, {2, 0, 0, 0}), 0);
  EXPECT_EQ(machine_text(),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"A\"=dword:00000001\r\n"
            "\"B\"=dword:00000002\r\n");
}

TEST_F(RegistryTest, CarriageReturnsBeforeALineEndBelongToIt) {
  // A file edited on both systems: Unix line ends first, stray carriage returns later.
  write_machine("[HKEY_LOCAL_MACHINE\\K]\n\"M\"=dword:00000002\r\r\n\"E\"=dword:00000003\r");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as edited" : "after a write");
    EXPECT_EQ(read_value(Hive::LocalMachine, "K", "M").data, Bytes({2, 0, 0, 0}));
    EXPECT_EQ(read_value(Hive::LocalMachine, "K", "E").data, Bytes({3, 0, 0, 0}));
    ASSERT_EQ(write_value(Hive::LocalMachine, "K", "N", platform::kRegDword, {4, 0, 0, 0}), 0);
  }
}

TEST_F(RegistryTest, WriteToMissingKeyOrFileChangesNothing) {
  const Bytes one = {1, 0, 0, 0};
  EXPECT_EQ(write_value(Hive::LocalMachine, kKey, "Level", platform::kRegDword, one),
            platform::kErrorFileNotFound);
  EXPECT_FALSE(testing_support::file_exists(platform::paths::machine_registry_file()));

  write_machine(kKeptFile);
  EXPECT_EQ(write_value(Hive::LocalMachine, "SOFTWARE\\Corvala\\Missing", "Level",
                        platform::kRegDword, one),
            platform::kErrorFileNotFound);
  // The key of another hive in the same file does not count.
  EXPECT_EQ(write_value(Hive::LocalMachine, "Stray", "S", platform::kRegDword, one),
            platform::kErrorFileNotFound);
  EXPECT_EQ(machine_text(), kKeptFile);
  EXPECT_EQ(platform::reg_open_key(Hive::LocalMachine, "SOFTWARE\\Corvala\\Missing"),
            platform::kErrorFileNotFound);
}

TEST_F(RegistryTest, KeysExistWithTheirSubkeys) {
  write_machine(kKeptFile);
  using platform::reg_open_key;
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, kKey), 0);
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, "software\\corvala\\"), 0);
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, ""), 0);
  EXPECT_EQ(reg_open_key(Hive::LocalMachine, "SOFTWARE\\Corv"), platform::kErrorFileNotFound);
  // A parent known only through its subkeys can be written to.
  EXPECT_EQ(
      write_value(Hive::LocalMachine, "SOFTWARE\\Corvala", "P", platform::kRegDword, {5, 0, 0, 0}),
      0);
  EXPECT_EQ(read_value(Hive::LocalMachine, "SOFTWARE\\Corvala", "P").data, Bytes({5, 0, 0, 0}));
}

TEST_F(RegistryTest, CreateKeyMakesFolderFileAndSectionOnce) {
  const std::string user_file = platform::paths::user_registry_file();
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, kKey), 0);
  EXPECT_EQ(mode_of(platform::paths::user_config_dir()), 0700u);
  EXPECT_EQ(read_file(user_file),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n");
  ASSERT_EQ(
      platform::reg_create_key(Hive::CurrentUser, "software\\corvala\\corvala zelto vevivuzir\\"),
      0);
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, "SOFTWARE\\Corvala"),
            0);  // exists as a parent
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, "SOFTWARE\\Second"), 0);
  EXPECT_EQ(read_file(user_file),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Second]\n");
  EXPECT_EQ(write_value(Hive::CurrentUser, "SOFTWARE\\Second", "V", platform::kRegSz, text("v")),
            0);
  EXPECT_EQ(read_value(Hive::CurrentUser, "SOFTWARE\\Second", "V").data, text("v"));

  for (const char* bad : {"A\\\\B", "\\A", "A\nB"}) {
    EXPECT_EQ(platform::reg_create_key(Hive::CurrentUser, bad), platform::kErrorInvalidParameter)
        << bad;
  }
  EXPECT_EQ(write_value(Hive::CurrentUser, kKey, "a\nb", platform::kRegSz, text("v")),
            platform::kErrorInvalidParameter);
}

TEST_F(RegistryTest, FileModesAreEnforcedAndNoTemporaryFileStays) {
  const std::string user_file = platform::paths::user_registry_file();
  write_file(user_file, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n");
  chmod(user_file.c_str(), 0644);
  write_machine("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n");
  chmod(platform::paths::machine_registry_file().c_str(), 0600);
  for (int i = 0; i < 5; ++i) {
    Bytes v = {static_cast<uint8_t>(i), 0, 0, 0};
    ASSERT_EQ(write_value(Hive::CurrentUser, "K", "V" + std::to_string(i), platform::kRegDword, v),
              0);
    ASSERT_EQ(write_value(Hive::LocalMachine, "K", "V" + std::to_string(i), platform::kRegDword, v),
              0);
  }
  EXPECT_EQ(mode_of(user_file), 0600u);
  EXPECT_EQ(mode_of(platform::paths::machine_registry_file()), 0644u);
  EXPECT_THAT(files_in(platform::paths::user_config_dir()), ::testing::ElementsAre("user.reg"));
  EXPECT_THAT(files_in(platform::paths::machine_config_dir()),
              ::testing::ElementsAre("machine.reg"));
}

TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
  write_machine("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n");
  constexpr int kProcesses = 4;
  constexpr int kValuesEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        Bytes v = {static_cast<uint8_t>(p), static_cast<uint8_t>(i), 0, 0};
        std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
        if (write_value(Hive::LocalMachine, "K", name, platform::kRegDword, v) != 0) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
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
