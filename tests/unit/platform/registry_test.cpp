// Reading the registry files: typed reads and their restriction flags, buffer sizes, and files
// edited by hand or damaged.
#include "platform/os/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/platform/registry_test_fixture.h"

namespace {

using namespace registry_testing;

// One key whose values feed the typed-read table: binary blobs of three, four, five and eight
// bytes to probe the size rules, a string, the default value written as @, a multi-string, a
// QWORD, a string stored without its zero, and a value of type 5 that no restriction flag below
// names.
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

// Each case pairs one value with one restriction flag. The table shows the rules: a DWORD read
// takes binary data only at exactly four bytes, and a QWORD read only at eight, and the type
// reported then stays binary. The REG_DWORD-only flag refuses binary. A string stored without its
// zero, such as NoZero's 61,62, comes back as 'a', 'b', 0. Type 5 is readable only through the
// any-type flag.
TEST_F(RegistryTest, TypedReadsFollowTheRestrictionFlags) {
  write_machine(kTypedFile);
  using namespace platform;
  // Type and data are compared only for cases whose expected code is 0.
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
    // read_value reads into a 512-byte buffer filled with 0xEE and keeps only the bytes the
    // returned size covers.
    ReadResult r = read_value(Hive::LocalMachine, kKey, c.name, c.flags);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.data, c.data);
    }
  }
}

TEST_F(RegistryTest, MissingKeyFileOrHiveGivesNotFound) {
  // Nothing has been written yet, so the machine file is absent and both the read and the key open
  // report not found.
  EXPECT_EQ(read_value(Hive::LocalMachine, kKey, "Level").rc, platform::kErrorFileNotFound);
  EXPECT_EQ(platform::reg_open_key(Hive::LocalMachine, kKey), platform::kErrorFileNotFound);
  write_machine(kTypedFile);
  EXPECT_EQ(read_value(Hive::LocalMachine, "SOFTWARE\\Corvala\\Other", "Level").rc, platform::kErrorFileNotFound);
  // The machine file holds HKEY_LOCAL_MACHINE only; the same key is absent for the user.
  EXPECT_EQ(read_value(Hive::CurrentUser, kKey, "Level").rc, platform::kErrorFileNotFound);
  // This user file has a REGEDIT4 header but a HKEY_LOCAL_MACHINE section, which a current-user
  // read does not take as its own, so Level stays not found.
  write_file(platform::paths::user_registry_file(),
             "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"
             "\"Level\"=dword:00000001\n");
  EXPECT_EQ(read_value(Hive::CurrentUser, kKey, "Level").rc, platform::kErrorFileNotFound);
}

TEST_F(RegistryTest, FileOfTheWrongKindIsRefusedWithoutWaitingAndALinkedFileIsRead) {
  using namespace platform;
  const std::string path = paths::machine_registry_file();
  // mkfifo and mkdir need the configuration folder, and nothing has created it yet.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  struct Case {
    const char* what;
    int (*make)(const char*);
  };
  const Case cases[] = {
      {"FIFO", [](const char* p) { return mkfifo(p, 0644); }},
      {"directory", [](const char* p) { return mkdir(p, 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(path.c_str()), 0);
    // The read runs on its own thread, so a read that blocks on opening the FIFO is noticed after
    // ten seconds instead of hanging the test.
    auto done = std::async(std::launch::async, [] { return read_value(Hive::LocalMachine, kKey, "Level").rc; });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits on the file";
      // Opening the FIFO for writing without blocking succeeds while a reader waits in its open,
      // and lets that open return, so done.get() below cannot wait forever.
      const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a reader of the FIFO go
      if (writer >= 0) close(writer);
    }
    EXPECT_EQ(done.get(), kErrorBadFormat);
    const Dword one = 1;
    EXPECT_EQ(reg_set_value(Hive::LocalMachine, kKey, "Level", kRegDword, &one, sizeof one), kErrorBadFormat);
    // Clears the path for the next kind of file and for the symbolic link below.
    std::filesystem::remove_all(path);
  }
  // A file a person linked from elsewhere is still the machine's registry.
  const std::string elsewhere = machine_.root() + "/elsewhere.reg";
  write_file(elsewhere, kTypedFile);
  ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
  // Reading through the link gives kTypedFile's Level, 3.
  EXPECT_EQ(read_value(Hive::LocalMachine, kKey, "Level").data, (Bytes{3, 0, 0, 0}));
}

TEST_F(RegistryTest, BufferSizesFollowRegGetValue) {
  write_machine(kTypedFile);
  // /opt/corvala has 12 characters, so needed is 13.
  const Dword needed = sizeof("/opt/corvala");  // counts the zero
  Dword size = 0;
  Dword type = 0;
  // Null data with a size asks only for the size: the call succeeds and reports 13 and the type.
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtRegSz, &type, nullptr, &size), 0);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(type, platform::kRegSz);

  char small[8];
  // Eight bytes cannot hold 13, so the call reports more data and writes the needed 13 back into
  // size.
  size = sizeof small;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtRegSz, nullptr, small, &size),
            platform::kErrorMoreData);
  EXPECT_EQ(size, needed);

  // Filled with 'x', so EXPECT_STREQ passes only if the copy ends with the string's own zero,
  // fitting exactly in 13 bytes.
  std::vector<char> exact(needed, 'x');
  size = needed;
  EXPECT_EQ(
      platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtRegSz, nullptr, exact.data(), &size),
      0);
  EXPECT_EQ(size, needed);
  EXPECT_STREQ(exact.data(), "/opt/corvala");

  Dword dword = 0;
  // A DWORD needs 4 bytes; 2 gives more data and size 4.
  size = 2;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Level", platform::kRrfRtDword, nullptr, &dword, &size),
            platform::kErrorMoreData);
  EXPECT_EQ(size, 4u);

  // Existence check without data or size; data without a size is a caller error.
  EXPECT_EQ(
      platform::reg_get_value(Hive::LocalMachine, kKey, "Level", platform::kRrfRtDword, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Level", platform::kRrfRtDword, nullptr, &dword, nullptr),
            platform::kErrorInvalidParameter);
  // A type error is reported before a size problem, as RegGetValue does.
  size = 1;
  EXPECT_EQ(platform::reg_get_value(Hive::LocalMachine, kKey, "Path", platform::kRrfRtDword, nullptr, &dword, &size),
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

// The file mixes a UTF-8 byte order mark and CRLF line ends, a section header inside a comment, a
// lower-case hive and key with a trailing backslash, bad lines, a deleted value and key, a foreign
// hive and the HKLM short form. Lookups ignore case, and a bad line drops only itself, with
// parsing going on after it.
TEST_F(RegistryTest, ParserToleratesHandEditedFiles) {
  write_machine(kQuirkyFile);
  using namespace platform;
  struct Case {
    const char* key;
    const char* name;
    long rc;
    Bytes data;
  };
  // BadDword has nine hex digits, one more than a DWORD holds. Orphan follows a [-...] section, so
  // it belongs neither to the deleted key nor to the key above. Foreign sits under
  // HKEY_CLASSES_ROOT, not the machine hive.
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
  // The last case looks up short followed by two backslashes and still finds the Short section, so
  // trailing separators are not compared.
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
  // sizeof raw - 1 keeps the inner NULs and drops only the literal's terminator; building from the
  // pointer alone would stop at the first NUL.
  const std::string with_nul(raw, sizeof raw - 1);
  write_machine(with_nul);
  // A's line is rejected as a whole because of the NUL after its number.
  EXPECT_EQ(read_value(Hive::LocalMachine, "K", "A").rc, platform::kErrorFileNotFound);
  // B keeps its inner zero and gains a terminating one: x, 0, y, 0.
  EXPECT_EQ(read_value(Hive::LocalMachine, "K", "B").data, Bytes({'x', 0, 'y', 0}));

  // Random junk through the real files; the parser itself meets many more in
  // registry_file_test.cpp. A write must neither fail nor lose a value readable before it.
  const std::vector<std::string> pieces = {
      "[HKEY_LOCAL_MACHINE\\K]", "\"A\"=",   "@=", "\"",   "dword:", "hex:", "00,", "\\", "\n", "\r\n", ";",
      std::string("\0", 1),      "\xff\xfe", "=",  "\n  ",
  };
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    std::string content;
    // Between 0 and 39 pieces, so an empty file can occur.
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) content += pieces[rng() % pieces.size()];
    SCOPED_TRACE(::testing::PrintToString(content));
    write_machine(content);
    // Depending on the junk, A may be readable or not; whichever holds must still hold after the
    // write.
    ReadResult before = read_value(Hive::LocalMachine, "K", "A");
    // A write to a missing key fails with not found, so K is created first, whatever the junk made
    // of it.
    ASSERT_EQ(platform::reg_create_key(Hive::LocalMachine, "K"), 0);
    const Bytes fresh = {0xAB, 0xCD};
    ASSERT_EQ(write_value(Hive::LocalMachine, "K", "New", platform::kRegBinary, fresh), 0);
    EXPECT_EQ(read_value(Hive::LocalMachine, "K", "New").data, fresh);
    ReadResult after = read_value(Hive::LocalMachine, "K", "A");
    EXPECT_EQ(after.rc, before.rc);
    EXPECT_EQ(after.data, before.data);
  }
}

}  // namespace
