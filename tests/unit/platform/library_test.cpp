/*
 * Tests the library loader against a fake library built in the tools folder. load_library takes
 * only absolute paths to files that exist, and get_proc_address reports entries that are missing,
 * both through get_last_error. The fake's query, free and wait entries follow the
 * FAKE_WFAPI_VERSION, FAKE_WFAPI_QUERY_FAIL and FAKE_WFAPI_EVENTS variables. FakeWfapiTest loads
 * the library, looks up the three entries and clears the three variables for each test.
 */
#include "platform/os/library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/win_types.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using QueryFn = int (*)(void*, uint32_t, int, char**, uint32_t*);
using FreeFn = void (*)(void*);
using WaitFn = int (*)(void*, uint32_t, uint32_t*);

constexpr uint32_t kCurrentSession = 0xFFFFFFFFu;
constexpr int kVersionClass = 0;
// The five 32-bit fields fill bytes 0 to 19, and the text starts at byte 20. That leaves 128
// bytes, which hold at most 127 characters plus the terminator.
constexpr uint32_t kVersionRecordSize = 148;
constexpr size_t kCsdOffset = 20;
constexpr uint32_t kConnectAndDisconnect = 0x18;

const std::string kFakeWfapi = std::string(ZELTO_TOOLS_DIR) + "/fake-wfapi/libWFAPI.so";

// The numbers and the text of a version record, read as the program reads them.
struct Version {
  uint32_t size, major, minor, build, platform;
  std::string csd;
};

// memcpy reads the five fields whatever the buffer's alignment. The text is then read from offset
// 20 up to its terminating nul.
Version parse(const char* record) {
  Version v{};
  uint32_t* fields[] = {&v.size, &v.major, &v.minor, &v.build, &v.platform};
  for (size_t i = 0; i < std::size(fields); ++i)
    std::memcpy(fields[i], record + i * sizeof(uint32_t), sizeof(uint32_t));
  v.csd = record + kCsdOffset;
  return v;
}

// Sets or clears one environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The old value is saved before anything changes, so the destructor can restore it. A null value
  // unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class FakeWfapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = load_library(kFakeWfapi);
    ASSERT_NE(library_, nullptr) << kFakeWfapi;
    query_ = reinterpret_cast<QueryFn>(get_proc_address(library_, "WFQuerySessionInformationA"));
    free_ = reinterpret_cast<FreeFn>(get_proc_address(library_, "WFFreeMemory"));
    wait_ = reinterpret_cast<WaitFn>(get_proc_address(library_, "WFWaitSystemEvent"));
    ASSERT_TRUE(query_ && free_ && wait_);
  }
  void TearDown() override { free_library(library_); }

  void* library_ = nullptr;
  QueryFn query_ = nullptr;
  FreeFn free_ = nullptr;
  WaitFn wait_ = nullptr;
  // Members are built before SetUp and destroyed after TearDown. Each test therefore starts with
  // the three variables unset, whatever the caller's environment, and they are restored
  // afterwards.
  ScopedEnv no_version_{"FAKE_WFAPI_VERSION", nullptr};
  ScopedEnv no_fail_{"FAKE_WFAPI_QUERY_FAIL", nullptr};
  ScopedEnv no_events_{"FAKE_WFAPI_EVENTS", nullptr};
};

TEST(LibraryTest, OnlyAbsolutePathsOfExistingLibrariesLoad) {
  for (const std::string& path : {std::string("libWFAPI.so"), std::string("./libWFAPI.so"), std::string(),
                                  std::string("/nonexistent/libWFAPI.so")}) {
    // The error is cleared first, so a value left by an earlier call cannot make the check pass.
    set_last_error(kErrorSuccess);
    EXPECT_EQ(load_library(path), nullptr) << path;
    EXPECT_EQ(get_last_error(), kErrorModNotFound) << path;
  }
}

TEST_F(FakeWfapiTest, MissingEntryReportsProcNotFound) {
  set_last_error(kErrorSuccess);
  EXPECT_EQ(get_proc_address(library_, "WFNoSuchEntry"), nullptr);
  EXPECT_EQ(get_last_error(), kErrorProcNotFound);
}

TEST_F(FakeWfapiTest, VersionRecordFollowsTheEnvironment) {
  struct Case {
    const char* spec;  // nullptr: the default
    Version expected;
  };
  // The spec reads major,minor,build,text. Only the first three commas split it, so the text may
  // hold commas or be empty. Unset gives 7.15.2000 with "Fake CSD", and platform is 2 in every
  // case.
  const Case cases[] = {
      {nullptr, {kVersionRecordSize, 7, 15, 2000, 2, "Fake CSD"}},
      {"6,0,6002,Service Pack 2", {kVersionRecordSize, 6, 0, 6002, 2, "Service Pack 2"}},
      {"1,2,3,a, text, with commas", {kVersionRecordSize, 1, 2, 3, 2, "a, text, with commas"}},
      {"4,5,6,", {kVersionRecordSize, 4, 5, 6, 2, ""}},
  };
  for (const Case& c : cases) {
    ScopedEnv version("FAKE_WFAPI_VERSION", c.spec);
    char* buffer = nullptr;
    uint32_t bytes = 0;
    // A nonzero return means success. The buffer comes from the fake and goes back through its own
    // free entry.
    ASSERT_NE(query_(nullptr, kCurrentSession, kVersionClass, &buffer, &bytes), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bytes, kVersionRecordSize);
    const Version v = parse(buffer);
    EXPECT_EQ(v.size, c.expected.size);
    EXPECT_EQ(v.major, c.expected.major);
    EXPECT_EQ(v.minor, c.expected.minor);
    EXPECT_EQ(v.build, c.expected.build);
    EXPECT_EQ(v.platform, c.expected.platform);
    EXPECT_EQ(v.csd, c.expected.csd);
    free_(buffer);
  }
}

TEST_F(FakeWfapiTest, LongServicePackTextIsCutToTheRecord) {
  // 300 characters are more than the record's 127 characters of room.
  const std::string spec = "1,2,3," + std::string(300, 'x');
  ScopedEnv version("FAKE_WFAPI_VERSION", spec.c_str());
  char* buffer = nullptr;
  uint32_t bytes = 0;
  ASSERT_NE(query_(nullptr, kCurrentSession, kVersionClass, &buffer, &bytes), 0);
  EXPECT_EQ(parse(buffer).csd, std::string(127, 'x'));
  free_(buffer);
}

TEST_F(FakeWfapiTest, QueryFailsWhenToldToOrForOtherClasses) {
  {
    ScopedEnv fail("FAKE_WFAPI_QUERY_FAIL", "1");
    // The buffer starts as a non-null value, so the check shows that the failure writes nullptr
    // back.
    char* buffer = reinterpret_cast<char*>(1);
    uint32_t bytes = 99;
    EXPECT_EQ(query_(nullptr, kCurrentSession, kVersionClass, &buffer, &bytes), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(bytes, 0u);
  }
  char* buffer = nullptr;
  uint32_t bytes = 99;
  // Any class other than the version class fails and reports zero bytes.
  EXPECT_EQ(query_(nullptr, kCurrentSession, kVersionClass + 1, &buffer, &bytes), 0);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(FakeWfapiTest, WaitPlaysTheEventScript) {
  testing_support::TempDir dir;
  const std::string script = dir / "events";
  // In this script, a comment line and a blank line return nothing. A number is returned as the
  // flags, sleep_ms delays, and fail makes the call return 0. The calls below therefore see 16
  // (0x10), then 8 after the pause, then a failure, then 24 (0x18).
  testing_support::write_file(script, "# a disconnect, then a connect\n16\nsleep_ms 1\n\n8\nfail\n24\n");
  ScopedEnv events("FAKE_WFAPI_EVENTS", script.c_str());
  uint32_t flags = 0;
  ASSERT_NE(wait_(nullptr, kConnectAndDisconnect, &flags), 0);
  EXPECT_EQ(flags, 0x10u);
  ASSERT_NE(wait_(nullptr, kConnectAndDisconnect, &flags), 0);
  EXPECT_EQ(flags, 0x08u);
  EXPECT_EQ(wait_(nullptr, kConnectAndDisconnect, &flags), 0);
  ASSERT_NE(wait_(nullptr, kConnectAndDisconnect, &flags), 0);
  EXPECT_EQ(flags, 0x18u);
}

TEST_F(FakeWfapiTest, WaitWithoutScriptFailsSlowly) {
  uint32_t flags = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_(nullptr, kConnectAndDisconnect, &flags), 0);
  // With no script, the wait fails only after at least 100 milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace platform
