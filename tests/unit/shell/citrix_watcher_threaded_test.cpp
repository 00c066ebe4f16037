// The Citrix session watcher against the scriptable stand-in of the Citrix library: each session
// event and state, the library's failures, and the stop path out of a wait inside the library.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/program.h"
#include "common/soft_device_state.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_flags.h"
#include "platform/os/event.h"
#include "platform/os/library.h"
#include "platform/os/thread.h"
#include "shell/app_state.h"
#include "shell/citrix_watcher.h"
#include "shell/supervisor.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

const std::string kFakeWfapi = std::string(ZELTO_TOOLS_DIR) + "/fake-wfapi/libWFAPI.so";
// Bound for a watcher whose script ends in a failure to be gone; it needs a few milliseconds.
constexpr platform::Dword kEndBoundMs = 5000;
// Real-time bound for the watcher to enter its wait.
constexpr auto kEnterBound = std::chrono::seconds(5);
// Spacing between reads of the calls file while the stop test waits for the watcher to reach its
// first wait.
constexpr auto kPoll = std::chrono::milliseconds(5);

// Log lines the watcher writes. The tests search for them in the captured log, so each must match
// byte for byte, trailing newline included.
constexpr const char* kLaunched = "Citrix VDI session events thread launched .... \n";
constexpr const char* kWaiting = "Waiting for WFWaitSystemEvents\n";
// Only the start of the failure line; the error code and a newline follow, as
// FailuresEndTheWatcherWithOneLine checks.
constexpr const char* kFailed = "*** WFWaitSystemEvent is failed - error: ";
constexpr const char* kDisconnect = "Disconnect event is received.\n";
constexpr const char* kIgnored = "Igoring the Disconnect event as not in paired state\n";
constexpr const char* kConnect = "Connect event is received.\n";
constexpr const char* kExit = "vdi session events thread exit ......\n";

std::string passed_line(uint32_t flags) {
  return "WFWaitSystemEvent passed for disconnect/connect events with event flags : " + std::to_string(flags) + "\n";
}

// Reads the whole file into a string. A file that does not exist yet reads as empty, which the
// stop test relies on while it polls the calls file.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CitrixWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = platform::load_library(kFakeWfapi);
    ASSERT_NE(library_, nullptr) << kFakeWfapi;
    // A null module here makes the watcher fail before it calls into the library, which the "no
    // entry in the library" case uses.
    shell_.shell.wfapi_module = library_;
    program_->wfapi_present.store(1);
    // Fresh files for every case: the stand-in keeps its place in a script by the file's name.
    ++files_;
    script_ = dir_ / ("events" + std::to_string(files_));
    calls_ = dir_ / ("calls" + std::to_string(files_));
    setenv("FAKE_WFAPI_EVENTS", script_.c_str(), 1);
    setenv("FAKE_WFAPI_CALLS", calls_.c_str(), 1);
    // fds[0] becomes the session's control socket that the watcher kicks; fds[1] is kept so
    // peer_sees_end can watch that end being shut.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pairing_session_->ctl_socket.attach(fds[0]);
    peer_ = fds[1];
    // The event is auto-reset and created unset. reset() makes every case start with it clear,
    // including table rows that rerun SetUp on the same program.
    manual_pair_ = program_->event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
    ASSERT_TRUE(manual_pair_);
    manual_pair_->reset();
    // The table test below runs its cases through SetUp on one session and one soft device.
    device_->Soft_device_state.store(NOT_INITIALIZED);
    pairing_session_->vdi_disconnected.store(0);
    pairing_session_->link_down.store(0);
  }
  // The table tests call this by hand between rows, and gtest calls it once more after the last
  // row. Each call closes only the peer and library made by the SetUp before it.
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    unsetenv("FAKE_WFAPI_EVENTS");
    unsetenv("FAKE_WFAPI_CALLS");
    platform::free_library(library_);
  }

  // Truncates the script file, so each play starts from a script holding only the given text.
  void write_script(const std::string& text) {
    std::ofstream out(script_);
    out << text;
  }

  // Plays `script` (which ends in a failure) and waits for the watcher to end.
  void play(const std::string& script) {
    write_script(script);
    // The same entry point the program runs, started on a worker thread so a watcher stuck in a
    // wait cannot hang the test.
    platform::WorkerHandle w =
        platform::start_worker("vdi_session_events_thread", [this] { vdi_session_events_thread(shell_.ctx); });
    ASSERT_TRUE(w);
    // A script that ends in "fail" must end the watcher on its own. A timeout means it is still
    // looping or blocked.
    EXPECT_TRUE(w->wait_done(kEndBoundMs)) << "the failing wait must end the watcher";
    w->close(kEndBoundMs);
  }

  // Whether the peer of the control socket sees its end of the link (a kicked socket).
  bool peer_sees_end() {
    char byte;
    // With MSG_DONTWAIT, recv returns 0 only once the other end has shut down. An open socket with
    // no data returns -1 (EAGAIN), so it reads as false.
    return ::recv(peer_, &byte, 1, MSG_DONTWAIT) == 0;
  }

  ProgramScope program_;
  PairingSessionScope pairing_session_;
  SoftDeviceScope device_;
  TestShell shell_;
  testing_support::LogCapture log_{ZELTO_DBG_INFO};
  testing_support::TempDir dir_;
  // Counts SetUp calls, so every run gets distinct script and calls files.
  int files_ = 0;
  std::string script_;
  std::string calls_;
  void* library_ = nullptr;
  // -1 until SetUp makes the socket pair; TearDown closes it only when set.
  int peer_ = -1;
  platform::Event manual_pair_;
};

struct EventCase {
  const char* name;
  int32_t state;
  uint32_t flags;
  int vdi_before;
  bool pair_event_before;
  // Expected afterwards.
  int32_t state_after;
  int vdi_after;
  bool session_ended;  // link_down set and the control socket kicked
  bool pair_event_after;
  const char* handled_line;  // kDisconnect, kConnect or nullptr
  bool ignored_line;
};

// The rows expect a disconnect to act (vdi 0 to 1, link down, socket kicked, pair event cleared)
// only at ENUMERATING_COMPLETED, PAIRED and ZELTO_MODE, and to be logged as ignored elsewhere. A
// connect moves the state to UNPAIRED, clears vdi and sets the pair event. With both bits set, the
// disconnect is handled and the connect is not.
constexpr EventCase kEventCases[] = {
    {"disconnect at ENUMERATING_COMPLETED", ENUMERATING_COMPLETED, kWfEventDisconnect, 0, true, ENUMERATING_COMPLETED,
     1, true, false, kDisconnect, false},
    {"disconnect while PAIRED", PAIRED, kWfEventDisconnect, 0, true, PAIRED, 1, true, false, kDisconnect, false},
    {"disconnect in ZELTO_MODE", ZELTO_MODE, kWfEventDisconnect, 0, false, ZELTO_MODE, 1, true, false, kDisconnect,
     false},
    {"disconnect while ENUMERATING", ENUMERATING, kWfEventDisconnect, 0, true, ENUMERATING, 0, false, true, kDisconnect,
     true},
    {"disconnect while pairing", PAIRING_IN_PROGRESS, kWfEventDisconnect, 0, false, PAIRING_IN_PROGRESS, 0, false,
     false, kDisconnect, true},
    {"disconnect before start-up", NOT_INITIALIZED, kWfEventDisconnect, 0, false, NOT_INITIALIZED, 0, false, false,
     kDisconnect, true},
    {"connect while PAIRED", PAIRED, kWfEventConnect, 1, false, UNPAIRED, 0, false, true, kConnect, false},
    {"connect while waiting", WAITING_FOR_CONNECTION, kWfEventConnect, 1, false, UNPAIRED, 0, false, true, kConnect,
     false},
    {"both bits while PAIRED", PAIRED, kWfEventConnect | kWfEventDisconnect, 0, true, PAIRED, 1, true, false,
     kDisconnect, false},
    {"both bits while pairing", PAIRING_IN_PROGRESS, kWfEventConnect | kWfEventDisconnect, 0, false,
     PAIRING_IN_PROGRESS, 0, false, false, kDisconnect, true},
    {"neither bit", PAIRED, 0x01, 1, false, PAIRED, 1, false, false, nullptr, false},
};

// Runs every row on a fresh script, calls file and socket pair. The log capture lives across rows,
// so each row checks only the text added after `before`.
TEST_F(CitrixWatcher, EachEventInEachState) {
  for (const EventCase& c : kEventCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    device_->Soft_device_state.store(c.state);
    pairing_session_->vdi_disconnected.store(c.vdi_before);
    if (c.pair_event_before) manual_pair_->set();
    const std::string before = log_.text();

    // One wait returns c.flags; the next is told to fail, which ends the watcher so play can join
    // it.
    play(std::to_string(c.flags) + "\nfail\n");

    EXPECT_EQ(device_->Soft_device_state.load(), c.state_after);
    EXPECT_EQ(pairing_session_->vdi_disconnected.load(), c.vdi_after);
    EXPECT_EQ(pairing_session_->link_down.load(), c.session_ended ? 1 : 0);
    EXPECT_EQ(pairing_session_->ctl_socket.kicked(), c.session_ended);
    // The peer must see the end exactly when the socket was kicked, so the kick reaches the real
    // socket and is more than a recorded flag.
    EXPECT_EQ(peer_sees_end(), c.session_ended);
    EXPECT_EQ(manual_pair_->is_set(), c.pair_event_after);

    const std::string text = log_.text().substr(before.size());
    EXPECT_NE(text.find(passed_line(c.flags)), std::string::npos) << text;
    EXPECT_EQ(text.find(kDisconnect) != std::string::npos, c.handled_line == kDisconnect) << text;
    EXPECT_EQ(text.find(kConnect) != std::string::npos, c.handled_line == kConnect) << text;
    EXPECT_EQ(text.find(kIgnored) != std::string::npos, c.ignored_line) << text;
    // No error line: every kick in these rows goes to an open socket.
    EXPECT_EQ(text.find("Error "), std::string::npos) << text;
  }
}

TEST_F(CitrixWatcher, LogsItsLifeAndWaitsForConnectAndDisconnectOnly) {
  device_->Soft_device_state.store(PAIRED);
  // The blank line and the comment give no wait of their own: the calls file records three waits,
  // one for 8, one for 16 and one that fails.
  play("8\n\n# a comment\n16\nfail\n");
  const auto lines = log_.lines();
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  // Launch, three waits with the two events between, the failure and the exit, in this order.
  const char* order[] = {kLaunched,      kWaiting,    "flags : 8\n", kConnect, kWaiting,
                         "flags : 16\n", kDisconnect, kWaiting,      kFailed,  kExit};
  // Each search starts one past the previous match, so the entries must appear in this order. A
  // line logged out of order fails the ASSERT that names it.
  std::size_t at = 0;
  for (const char* want : order) {
    const std::size_t found = text.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << " after offset " << at << " in\n" << text;
    at = found + 1;
  }
  EXPECT_EQ(log_.count("Waiting for WFWaitSystemEvents"), 3);
  EXPECT_EQ(log_.count("WFWaitSystemEvent is failed"), 1);
  // Every wait asks for mask 24, the sum of 8 and 16, which the script above delivers as the
  // connect and the disconnect.
  EXPECT_EQ(read_file(calls_), "mask 24\nmask 24\nmask 24\n");
  // The connect let pairing start, the disconnect that followed ended that session.
  EXPECT_EQ(device_->Soft_device_state.load(), UNPAIRED);
  EXPECT_EQ(pairing_session_->vdi_disconnected.load(), 0);
  EXPECT_EQ(pairing_session_->link_down.load(), 0)
      << "UNPAIRED is below ENUMERATING_COMPLETED: the disconnect is ignored";
}

TEST_F(CitrixWatcher, DisconnectThenConnectWhilePaired) {
  device_->Soft_device_state.store(PAIRED);
  // The disconnect, at PAIRED, ends the session and sets vdi to 1. The connect after it moves the
  // state to UNPAIRED and sets vdi back to 0.
  play("16\n8\nfail\n");
  EXPECT_TRUE(pairing_session_->ctl_socket.kicked());
  EXPECT_EQ(pairing_session_->link_down.load(), 1);
  EXPECT_EQ(device_->Soft_device_state.load(), UNPAIRED);
  EXPECT_EQ(pairing_session_->vdi_disconnected.load(), 0);
  EXPECT_TRUE(manual_pair_->is_set()) << "the connect releases the session waiting after the disconnect";
}

TEST_F(CitrixWatcher, KickWithoutSocketIsReportedAndTheSessionStillEnds) {
  // With the control socket closed, the kick fails with ENOTSOCK. The test expects the error to be
  // logged once, with link_down and vdi still set.
  pairing_session_->ctl_socket.close();
  device_->Soft_device_state.store(PAIRED);
  play("16\nfail\n");
  EXPECT_EQ(log_.count("Error " + std::to_string(ENOTSOCK)), 1) << log_.text();
  EXPECT_EQ(pairing_session_->link_down.load(), 1);
  // vdi stays 1 because no connect follows in this script.
  EXPECT_EQ(pairing_session_->vdi_disconnected.load(), 1);
}

TEST_F(CitrixWatcher, FailuresEndTheWatcherWithOneLine) {
  struct Case {
    const char* name;
    bool without_entry;
    const char* script;
    // The error code expected right after the failure text.
    unsigned long error;
  };
  const Case cases[] = {
      // The stand-in sets no error of its own: nothing left over from earlier calls may show.
      {"wait fails", false, "fail\n", 0},
      {"no entry in the library", true, "8\n", platform::kErrorInvalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Without a module the watcher cannot reach the library's wait. The expected code is
    // kErrorInvalidHandle, and the calls file stays empty.
    if (c.without_entry) shell_.shell.wfapi_module = nullptr;
    device_->Soft_device_state.store(PAIRED);
    // An offset into the capture, which lives across the rows, so each row reads only its own
    // lines.
    const std::size_t before = log_.text().size();
    play(c.script);
    const std::string text = log_.text().substr(before);
    EXPECT_NE(text.find(kWaiting), std::string::npos) << text;
    EXPECT_NE(text.find(kFailed), std::string::npos) << text;
    // The code is matched with its newline, so the whole rest of the line must be exactly that
    // number.
    EXPECT_NE(text.find(std::string(kFailed) + std::to_string(c.error) + "\n"), std::string::npos) << text;
    if (c.without_entry) {
      EXPECT_EQ(read_file(calls_), "") << "nothing to call";
    }
    EXPECT_NE(text.find(kExit), std::string::npos) << text;
    EXPECT_EQ(device_->Soft_device_state.load(), PAIRED) << "nothing acted on";
  }
}

// A stop request while the watcher waits inside the library gets it out at once: the library's
// waits are flushed and nothing further is acted on.
TEST_F(CitrixWatcher, StopReleasesTheWaitInsideTheLibrary) {
  // An empty script returns no event, so the watcher stays in its first wait until it is stopped.
  write_script("");
  device_->Soft_device_state.store(PAIRED);
  platform::WorkerHandle w =
      platform::start_worker("vdi_session_events_thread", [this] { vdi_session_events_thread(shell_.ctx); });
  ASSERT_TRUE(w);
  const auto deadline = std::chrono::steady_clock::now() + kEnterBound;
  while (read_file(calls_).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  ASSERT_EQ(read_file(calls_), "mask 24\n") << "the watcher never entered its wait";

  EXPECT_TRUE(platform::stop_and_close(w, kThreadJoinBoundMs)) << "the watcher was left blocked in the library";
  // The stop shows up in the calls file as a further call with the flush mask, which is what
  // releases the blocked wait.
  EXPECT_NE(read_file(calls_).find("mask " + std::to_string(kWfEventFlush) + "\n"), std::string::npos);
  EXPECT_EQ(log_.count("vdi session events thread exit ......"), 1) << log_.text();
  // A wait released by the flush must log neither the passed line nor the failure line, and the
  // device state and socket stay as they were.
  EXPECT_EQ(log_.count("WFWaitSystemEvent passed"), 0) << "a released wait is not an event";
  EXPECT_EQ(log_.count("WFWaitSystemEvent is failed"), 0);
  EXPECT_EQ(device_->Soft_device_state.load(), PAIRED);
  EXPECT_FALSE(pairing_session_->ctl_socket.kicked());
}

}  // namespace
