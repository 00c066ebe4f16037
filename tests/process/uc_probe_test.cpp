// The UC client probe in the real norvex: the bus simulator's UC client enumerates the device but
// never sends a heartbeat, so the interrupt endpoint's supervision probes it with the Presmon
// stand-in installed in an install folder whose name has a space. Each Presmon run leaves a line in
// the stand-in's runs file; its answer reaches the program through "SharedFile.txt" in the
// per-user log folder, read by the next probe.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

// A probe every 300 lost-heartbeat ticks of 100 ms: scaled, one every 1.5 s.
constexpr const char* kFastTime = "0.05";
constexpr const char* kInstall = "install dir";
constexpr const char* kRuns = "presmon-runs.txt";
constexpr std::size_t kMaxProbes = 5;
// "no HB received from LC " comes every 50 ticks; 40 of them are 2000 ticks, past the point
// (1800) where a sixth probe would come.
constexpr std::size_t kLinesPastSixthProbe = 40;
constexpr auto kLongWait = std::chrono::seconds(60);

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class UcProbeRun : public ::testing::Test {
 protected:
  void start(const char* answer) {
    const std::string install = m.path(kInstall);
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(std::string(ZELTO_SOURCE_DIR) + "/tools/presmon-stand-in/Presmon", install + "/Presmon");
    std::filesystem::permissions(install + "/Presmon", std::filesystem::perms::owner_all);
    m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000001\n\"Path\"=\"" + install +
                       "/\"\n");
    process = start_session_run(m,
                                "--transport tcp --port 24810 --announce --announce-interval 0.2 "
                                "--announce-count 1000 --passcode-check none --keepalive-interval 0.2 "
                                "--status Paired",
                                {{"ZELTO_TIME_SCALE", kFastTime},
                                 {"PRESMON_STAND_IN_ANSWER", answer},
                                 {"PRESMON_STAND_IN_RUNS", m.path(kRuns)}},
                                "--uc-client --heartbeat 0");
  }
  void close_program() {
    UiControlClient ui(m.path(kUiSocket));
    ASSERT_EQ(ui.command("close"), "ok");
    EXPECT_EQ(process->wait(), 0) << log();
  }
  // Polls the log until `needle` occurs `n` times.
  bool wait_for_count(const std::string& needle, std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (count_of(log(), needle) < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string log() const { return read_file(m.log_path()); }
  std::string runs() const { return read_file(m.path(kRuns)); }
  // The line every Presmon run leaves: started by its absolute path in the install folder, without
  // arguments or input, both output streams into the shared file.
  std::string expected_run() const {
    const std::string shared = m.local_app_data() + "/corvala/Corvala Zelto Vevivuzir/SharedFile.txt";
    return m.path(kInstall) + "/Presmon\targs=0\tstdin=/dev/null\tstdout=" + shared + "\tstderr=" + shared + "\n";
  }

  NorvexMachine m;
  std::unique_ptr<ChildProcess> process;
};

// "1" each time: five probes in the run, each starting Presmon, the four after the first reading
// the previous run's answer; then no more, however long the heartbeats stay away.
TEST_F(UcProbeRun, SignedInAnswersAreReadByTheNextProbeAndFiveProbesAreTheRunsLimit) {
  start("1");
  ASSERT_TRUE(wait_for_count("Run_Command: Return value of Create Process = 1 and GetlastError Output =0", kMaxProbes))
      << log();
  ASSERT_TRUE(wait_for_count("no HB received from LC ", kLinesPastSixthProbe)) << log();
  ASSERT_TRUE(wait_for_count("GetLyncClientStatus", kMaxProbes - 1)) << log();

  std::string expected;
  for (std::size_t i = 0; i < kMaxProbes; ++i) expected += expected_run();
  EXPECT_EQ(runs(), expected);
  const std::string l = log();
  EXPECT_EQ(count_of(l, "Run_Command: Return value of Create Process"), kMaxProbes) << l;
  EXPECT_EQ(count_of(l, "HB Recovery mode is enabled and SFB client state = 0 "), kMaxProbes - 1) << l;
  EXPECT_EQ(count_of(l, "SFB client state = "), kMaxProbes - 1) << l;
  EXPECT_EQ(l.find("Run_Command: got Error"), std::string::npos) << l;
  EXPECT_EQ(l.find("Un-pairing the device for HB recovery"), std::string::npos) << l;
  // The answer itself is written to the log as read, before the state it gives.
  EXPECT_LT(l.find("\n1\n"), l.find("HB Recovery mode is enabled")) << l;
  close_program();
}

// "3": the next probe reads it and starts no Presmon; the supervision stops probing for the rest
// of the run and drops the control link at the next 100 ticks, so the session ends with the
// reconnecting balloon and the phone pairs again.
TEST_F(UcProbeRun, SignedOutAnswerStopsProbingAndDropsTheLinkForHeartbeatRecovery) {
  start("3");
  ASSERT_TRUE(wait_for_text(m.log_path(), "HB Recovery mode is enabled and SFB client state = 1 ", kLongWait)) << log();
  ASSERT_TRUE(wait_for_text(m.log_path(), "SESSION SEQUENCE 2", kLongWait)) << log();
  ASSERT_TRUE(wait_for_count("Soft_device_state PAIRED", 2)) << log();
  EXPECT_TRUE(wait_for_text(m.trace_path(), "Pairing error. Reconnecting")) << read_file(m.trace_path());

  EXPECT_EQ(runs(), expected_run());
  const std::string l = log();
  EXPECT_EQ(count_of(l, "Run_Command: Return value of Create Process"), 1u) << l;
  EXPECT_EQ(count_of(l, "SFB client state = "), 1u) << l;
  EXPECT_EQ(l.find("Run_Command: got Error"), std::string::npos) << l;
  const char* order[] = {"Run_Command: Return value of Create Process = 1 and GetlastError Output =0",
                         "\n3\n",
                         "HB Recovery mode is enabled and SFB client state = 1 ",
                         "Un-pairing the device for HB recovery ",
                         "SESSION SEQUENCE 2",
                         "Soft_device_state PAIRED"};
  std::size_t at = 0;
  for (const char* line : order) {
    at = l.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << l;
    ++at;
  }
  // The answer was read and deleted; no run was started to replace it.
  EXPECT_FALSE(std::filesystem::exists(m.local_app_data() + "/corvala/Corvala Zelto Vevivuzir/SharedFile.txt"));
  close_program();
}

}  // namespace
