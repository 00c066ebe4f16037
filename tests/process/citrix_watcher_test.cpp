// The Citrix session watcher in the real norvex, with the stand-in Citrix library installed beside
// the program: a disconnect of the desktop ends the paired session with the phone simulator, no
// new session starts until the desktop is connected again, then pairing resumes; at Exit the
// watcher, blocked in the library, is released and joined.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/session_run.h"
#include "tests/support/ui_control_client.h"

using namespace testing_support;

namespace {

constexpr const char* kEvents = "wfapi-events";
// Long enough for a session that was wrongly let go to start and say so.
constexpr auto kHeldFor = std::chrono::seconds(1);
constexpr const char* kDisconnectFlags = "16";
constexpr const char* kConnectFlags = "8";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Playback mode leaves the watcher to the program's last walk of its threads; audio re-route mode
// stops it in the supervisor's teardown.
struct ModeCase {
  const char* name;  // as the test's name shows it
  const char* setting;
  const char* watcher_stopped;
};
const ModeCase kModes[] = {
    {"Playback", "\"PLAYBACK_MODE_EN\"=dword:00000001\n", "From WIN32 Cleaning the thread 9 data"},
    {"Reroute", "\"PLAYBACK_MODE_EN\"=dword:00000000\n", "Terminated session events thread"},
};

class CitrixWatcherRun : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m.path("install"));
    std::filesystem::copy_file(NORVEX_BIN, m.path("install/norvex"));
    std::filesystem::copy_file(std::string(ZELTO_TOOLS_DIR) + "/fake-wfapi/libWFAPI.so", m.path("install/libWFAPI.so"));
    write_file(m.path(kEvents), "");
    m.machine_settings(std::string("\"LOG_LEVEL\"=dword:00000004\n\"VDI_SESSION_CONTROL_EN\"=dword:00000001\n") +
                       GetParam().setting);
    // The phone keeps announcing, so that a new session would find it at once.
    process = start_session_run(m,
                                "--transport tcp --port 24810 --announce --announce-interval 0.2 "
                                "--announce-count 1000 --passcode-check none --keepalive-interval 1 "
                                "--status Paired",
                                {{"NORVEX", m.path("install/norvex")}, {"FAKE_WFAPI_EVENTS", m.path(kEvents)}});
  }
  // The desktop's session event, as one whole line appended to the library's script.
  void desktop_event(const char* flags) {
    std::ofstream out(m.path(kEvents), std::ios::app);
    out << flags << "\n" << std::flush;
  }
  std::string log() const { return read_file(m.log_path()); }

  NorvexMachine m;
  std::unique_ptr<ChildProcess> process;
};

TEST_P(CitrixWatcherRun, DisconnectEndsThePairedSessionAndHoldsPairingUntilTheConnect) {
  ASSERT_TRUE(wait_for_text(m.log_path(), "Citrix VDI session events thread launched .... ")) << log();
  ASSERT_TRUE(wait_for_text(m.log_path(), "Soft_device_state PAIRED")) << log();

  desktop_event(kDisconnectFlags);
  ASSERT_TRUE(wait_for_text(m.log_path(), "Waiting for Session connect event")) << log();
  std::this_thread::sleep_for(kHeldFor);
  EXPECT_EQ(log().find("SESSION SEQUENCE 2"), std::string::npos) << "pairing went on after the disconnect\n" << log();

  desktop_event(kConnectFlags);
  ASSERT_TRUE(wait_for_text(m.log_path(), "SESSION SEQUENCE 2")) << log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count_of(log(), "Soft_device_state PAIRED") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_of(log(), "Soft_device_state PAIRED"), 2u) << "pairing did not resume\n" << log();

  UiControlClient ui(m.path(kUiSocket));
  ASSERT_EQ(ui.command("close"), "ok");
  EXPECT_EQ(process->wait(), 0) << log();
  const std::string l = log();
  const char* order[] = {"Citrix VDI session events thread launched .... ",
                         "Soft_device_state PAIRED",
                         "WFWaitSystemEvent passed for disconnect/connect events with event flags : 16",
                         "Disconnect event is received.",
                         "Waiting for Session connect event",
                         "WFWaitSystemEvent passed for disconnect/connect events with event flags : 8",
                         "Connect event is received.",
                         "Session connect event is received",
                         "SESSION SEQUENCE 2",
                         "Soft_device_state PAIRED",
                         "vdi session events thread exit ......",
                         GetParam().watcher_stopped,
                         "************ Norvex Exited *************"};
  std::size_t at = 0;
  for (const char* line : order) {
    at = l.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << l;
  }
  EXPECT_EQ(l.find("Igoring the Disconnect event"), std::string::npos) << l;
  EXPECT_EQ(l.find("WFWaitSystemEvent is failed"), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(Modes, CitrixWatcherRun, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

}  // namespace
