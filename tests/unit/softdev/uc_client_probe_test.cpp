// The UC client status probe against the Presmon stand-in: a probe reads what the Presmon run of
// the previous probe wrote into the shared file, then starts Presmon again unless the answer was
// "signed out"; a file left over stops the start; Presmon is found in the install folder only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_identity.h"
#include "common/log.h"
#include "platform/os/paths.h"
#include "platform/os/win_types.h"
#include "shell/log_setup.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/interrupt/uc_client_probe.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/softdev/presmon_stand_in.h"

using presmon_testing::kStartLine;
using presmon_testing::PresmonStandIn;
using testing_support::file_exists;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::write_file;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::shell;

namespace {

// What the interrupt endpoint thread runs as one probe.
void probe(SoftDevice& sd, const Settings& config) {
  GetLyncClientStatus(sd);
  // GetLyncClientStatus runs first so that it reads and deletes the file the previous run wrote
  // before Check_SFB_Status creates it again and starts the next run; in the other order, a file
  // still present makes the create fail with an already-exists error and nothing is started, as
  // LeftoverFileStopsPresmonUntilItIsRead shows.
  Check_SFB_Status(sd, config);
}

constexpr const char* kStateLine = "HB Recovery mode is enabled and SFB client state = ";

// For example, state_line(7) gives the prefix followed by "7 ", so a count matches only the logged
// line for that exact state.
std::string state_line(int32_t state) { return std::string(kStateLine) + std::to_string(state) + " "; }

std::string create_error_line(platform::Dword code) {
  // Logged when the probe cannot create the shared file; the tests expect kErrorAlreadyExists when
  // a file is left over and kErrorFileNotFound when no path has been built yet.
  return "Run_Command: got Error while creating the file = " + std::to_string(code) + ",returning";
}

struct ProbeCase {
  const char* name;
  // What Presmon printed in the run the previous probe started; none: this is the run's first probe.
  std::optional<std::string> answer;
  bool on_stderr;
  // The device state expected after the second probe, the one that reads the answer.
  int32_t state_after;
  // Whether that second probe starts Presmon once more.
  bool started_again;
};

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {
 protected:
  PresmonStandIn presmon_;
  // The device whose view of the UC client the probes keep.
  SoftDevice device_;
};

TEST_P(ProbeTable, ReadsThePreviousAnswerAndStartsTheNextRun) {
  const ProbeCase& c = GetParam();
  // Counts the Presmon runs started so far; the cases that do not restart check it against
  // runs().size().
  std::size_t runs = 0;
  if (c.answer) {
    presmon_.answer(*c.answer, c.on_stderr);
    probe(device_, presmon_.config());
    presmon_.wait_runs(++runs);
    ASSERT_EQ(read_file(presmon_.shared_file()), *c.answer);
  }
  // The next run answers "1", which differs from the answers under test, so the file checked
  // afterwards can only come from a new run.
  presmon_.answer("1");

  LogCapture cap(ZELTO_DBG_WRN);
  probe(device_, presmon_.config());
  // Only exactly "1" or "3" changes the state; "1\n", "3\r\n", "13" and "" leave it unknown,
  // because line ends and longer text are not trimmed or parsed.
  EXPECT_EQ(device_.sfb_client_state.load(), c.state_after);
  if (c.answer) {
    EXPECT_EQ(cap.count(state_line(c.state_after)), 1) << cap.text();
    // The answer is echoed to the log as it was read, without the line prefix.
    if (!c.answer->empty()) {
      // rfind with position 0 succeeds only at the start, so the captured log must begin with the
      // answer and a newline.
      EXPECT_EQ(cap.text().rfind(*c.answer + "\n", 0), 0u) << cap.text();
    }
  } else {
    EXPECT_EQ(cap.count(kStateLine), 0) << "no file, no result";
  }
  EXPECT_EQ(cap.count(kStartLine), c.started_again ? 1 : 0) << cap.text();
  if (c.started_again) {
    // A start that succeeds logs a result of 1 and a last error of 0.
    EXPECT_EQ(cap.count(std::string(kStartLine) + "1 and GetlastError Output =0"), 1) << cap.text();
    presmon_.wait_runs(++runs);
    EXPECT_EQ(read_file(presmon_.shared_file()), "1") << "the next run's answer, in a file of its own";
  } else {
    // When the answer was signed out, reading deleted the file and no run created it again.
    EXPECT_FALSE(file_exists(presmon_.shared_file())) << "read and deleted, nothing started";
    EXPECT_EQ(presmon_.runs().size(), runs);
  }
  EXPECT_EQ(cap.count("Run_Command: got Error"), 0) << cap.text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeTable,
    ::testing::Values(ProbeCase{"first_probe_of_the_run", std::nullopt, false, SFB_STATE_UNKNOWN, true},
                      ProbeCase{"signed_in", "1", false, SFB_STATE_SIGNED_IN, true},
                      ProbeCase{"signed_out", "3", false, SFB_STATE_SIGNED_OUT, false},
                      ProbeCase{"signed_in_with_a_line_end", "1\n", false, SFB_STATE_UNKNOWN, true},
                      ProbeCase{"signed_out_with_a_line_end", "3\r\n", false, SFB_STATE_UNKNOWN, true},
                      ProbeCase{"longer_text", "13", false, SFB_STATE_UNKNOWN, true},
                      ProbeCase{"nothing_printed", "", false, SFB_STATE_UNKNOWN, true},
                      ProbeCase{"answer_on_standard_error", "1", true, SFB_STATE_SIGNED_IN, true}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

class ProbeTest : public ::testing::Test {
 protected:
  PresmonStandIn presmon_;
  // The device whose view of the UC client the probes keep.
  SoftDevice device_;
};

// Two probes: the first starts a run that writes "1", and the second reads it, giving signed in.
// The run the second probe starts prints nothing, and the fourth probe reads that empty file.
TEST_F(ProbeTest, SignedInStateStaysUntilAnotherAnswerIsRead) {
  presmon_.answer("1");
  probe(device_, presmon_.config());
  presmon_.wait_runs(1);
  probe(device_, presmon_.config());
  presmon_.wait_runs(2);
  ASSERT_EQ(device_.sfb_client_state.load(), SFB_STATE_SIGNED_IN);
  presmon_.answer("");
  probe(device_, presmon_.config());
  presmon_.wait_runs(3);
  probe(device_, presmon_.config());
  EXPECT_EQ(device_.sfb_client_state.load(), SFB_STATE_SIGNED_IN) << "an empty answer changes nothing";
}

TEST_F(ProbeTest, LeftoverFileStopsPresmonUntilItIsRead) {
  // Building the path first matters; without it the create fails with file-not-found instead, as
  // in ConsoleRunBeforeAnyProbeHasNoFileToCreate.
  GetLyncClientStatus(device_);  // no file yet; the path is built
  write_file(presmon_.shared_file(), "1");
  LogCapture cap(ZELTO_DBG_WRN);
  Check_SFB_Status(device_, presmon_.config());
  // The hand-written file makes the create fail with already-exists, so nothing starts and the
  // file stays untouched.
  EXPECT_EQ(cap.count(create_error_line(platform::kErrorAlreadyExists)), 1) << cap.text();
  EXPECT_EQ(cap.count(kStartLine), 0);
  EXPECT_EQ(read_file(presmon_.shared_file()), "1") << "left as it was";
  EXPECT_TRUE(presmon_.runs().empty());

  // The next probe reads the leftover answer and deletes it; then Presmon starts again.
  probe(device_, presmon_.config());
  // This time GetLyncClientStatus reads "1" and deletes the file, so Check_SFB_Status can create
  // it and start Presmon.
  EXPECT_EQ(device_.sfb_client_state.load(), SFB_STATE_SIGNED_IN);
  EXPECT_EQ(cap.count(kStartLine), 1);
  presmon_.wait_runs(1);
}

TEST_F(ProbeTest, ConsoleRunBeforeAnyProbeHasNoFileToCreate) {
  LogCapture cap(ZELTO_DBG_WRN);
  // No GetLyncClientStatus call has built the shared file path, so the create reports
  // file-not-found and no run starts.
  Check_SFB_Status(device_, presmon_.config());
  EXPECT_EQ(cap.count(create_error_line(platform::kErrorFileNotFound)), 1) << cap.text();
  EXPECT_EQ(cap.count(kStartLine), 0);
  EXPECT_TRUE(presmon_.runs().empty());
}

TEST_F(ProbeTest, WithoutLocalAppDataTheXdgStateFolderServes) {
  write_file(presmon_.shared_file(), "3");
  // With LOCALAPPDATA unset, the probe falls back to XDG_STATE_HOME. Pointing that at the same
  // folder lets the "3" written above be read.
  unsetenv("LOCALAPPDATA");
  setenv("XDG_STATE_HOME", presmon_.local_app_data().c_str(), 1);
  LogCapture cap(ZELTO_DBG_WRN);
  probe(device_, presmon_.config());
  EXPECT_NE(device_.sfb_client_state.load(), SFB_STATE_UNKNOWN) << "the shared file there was read";
  EXPECT_EQ(cap.count(kStateLine), 1) << cap.text();
}

TEST_F(ProbeTest, TooLongLocalAppDataIsNotUsed) {
  // A folder that exists, whose name fits the buffer only while its backslashes are not doubled.
  std::string value = presmon_.local_app_data();
  auto doubled = [](const std::string& v) { return v.size() + std::count(v.begin(), v.end(), '\\'); };
  while (doubled(value) <= kLocalAppDataLimit) value += "/" + std::string(8, '\\');
  ASSERT_LE(value.size(), kLocalAppDataLimit);
  std::filesystem::create_directories(value);
  setenv("LOCALAPPDATA", value.c_str(), 1);
  LogCapture cap(ZELTO_DBG_WRN);
  probe(device_, presmon_.config());
  // The value is refused: no state is read, nothing starts, and no corvala folder is created under
  // it.
  EXPECT_EQ(cap.count(kStateLine), 0);
  EXPECT_EQ(cap.count(kStartLine), 0);
  EXPECT_FALSE(std::filesystem::exists(value + "/corvala"));
  EXPECT_TRUE(presmon_.runs().empty());
}

TEST_F(ProbeTest, PresmonStartedFromTheInstallFolderWithItsOutputInTheSharedFile) {
  presmon_.answer("1");
  probe(device_, presmon_.config());
  const std::vector<std::string> runs = presmon_.wait_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  const std::string expected = presmon_.install_dir() +
                               "/Presmon\targs=0\tstdin=/dev/null\tstdout=" + presmon_.shared_file() +
                               "\tstderr=" + presmon_.shared_file();
  EXPECT_EQ(runs.front(), expected) << "the whole path with its space, no arguments, no input";
}

TEST_F(ProbeTest, PresmonMissingLeavesAnEmptyFileAndNoResult) {
  std::filesystem::remove(presmon_.install_dir() + "/Presmon");
  LogCapture cap(ZELTO_DBG_WRN);
  probe(device_, presmon_.config());
  // The start result is 0 and the last error is file-not-found when install_dir has no Presmon.
  EXPECT_EQ(
      cap.count(std::string(kStartLine) + "0 and GetlastError Output =" + std::to_string(platform::kErrorFileNotFound)),
      1)
      << cap.text();
  // The shared file is created before the start, so it exists even though no run writes to it.
  EXPECT_EQ(read_file(presmon_.shared_file()), "") << "created for the output, never written";
  EXPECT_TRUE(presmon_.runs().empty()) << "the decoy is not run either";
  probe(device_, presmon_.config());
  // Reading the empty file logs the unknown state once and leaves the device unknown.
  EXPECT_EQ(device_.sfb_client_state.load(), SFB_STATE_UNKNOWN);
  EXPECT_EQ(cap.count(state_line(SFB_STATE_UNKNOWN)), 1);
}

TEST_F(ProbeTest, UnreadableSharedFileIsReportedAndLeavesTheState) {
  // The first call builds the shared file path; the state is set afterwards so the test can see
  // that the failed read keeps it.
  GetLyncClientStatus(device_);
  device_.sfb_client_state.store(SFB_STATE_SIGNED_IN);
  std::filesystem::create_directories(presmon_.shared_file());  // opens, but cannot be read
  LogCapture cap(ZELTO_DBG_WRN);
  GetLyncClientStatus(device_);
  // A directory at the file's path opens but cannot be read; EISDIR is passed through
  // error_from_errno into the logged code.
  EXPECT_EQ(cap.count("Run_Command: got Error while reading the file = " +
                      std::to_string(platform::error_from_errno(EISDIR)) + ",returning"),
            1)
      << cap.text();
  EXPECT_EQ(cap.count(kStateLine), 0);
  EXPECT_EQ(device_.sfb_client_state.load(), SFB_STATE_SIGNED_IN);
}

struct PresmonPathCase {
  const char* name;
  const char* install_path;
  std::string expected;
};

class PresmonPathTable : public ::testing::TestWithParam<PresmonPathCase> {};

TEST_P(PresmonPathTable, NeverLookedUpInTheWorkingFolder) {
  Settings config;
  config.install_path = GetParam().install_path;
  // An empty install_path means executable_dir; a relative one is joined under executable_dir; an
  // absolute one is used as given, spaces kept and a trailing slash not doubled.
  EXPECT_EQ(presmon_program_path(config), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    InstallFolders, PresmonPathTable,
    ::testing::Values(PresmonPathCase{"empty", "", platform::paths::executable_dir() + "/Presmon"},
                      PresmonPathCase{"relative", "relative", platform::paths::executable_dir() + "/relative/Presmon"},
                      PresmonPathCase{"absolute_with_spaces", "/opt/Corvala Zelto", "/opt/Corvala Zelto/Presmon"},
                      PresmonPathCase{"trailing_slash", "/opt/corvala/", "/opt/corvala/Presmon"}),
    [](const ::testing::TestParamInfo<PresmonPathCase>& info) { return std::string(info.param.name); });

TEST(SharedFilePath, LivesInTheLogFolder) {
  const std::string local = "/home/u/AppData/Local";
  const std::string path = uc_probe_shared_file_path(local);
  // The file sits in the same folder as the log file, whatever LOCALAPPDATA value is given.
  EXPECT_EQ(path, local + "/corvala/Corvala Zelto Vevivuzir/SharedFile.txt");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(log_file_path(local)).parent_path());
}

TEST(SharedFilePath, BoundByTheDoubledLength) {
  EXPECT_FALSE(uc_probe_shared_file_path(std::string(kLocalAppDataLimit, 'a')).empty());
  // The limit counts each backslash twice: kLocalAppDataLimit/2 backslashes pass and one more is
  // refused, while plain characters pass up to the limit itself.
  EXPECT_FALSE(uc_probe_shared_file_path(std::string(kLocalAppDataLimit / 2, '\\')).empty());
  EXPECT_TRUE(uc_probe_shared_file_path(std::string(kLocalAppDataLimit / 2 + 1, '\\')).empty());
  EXPECT_TRUE(uc_probe_shared_file_path(std::string(kLocalAppDataLimit + 1, 'a')).empty());
}

}  // namespace
