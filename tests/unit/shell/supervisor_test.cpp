/*
 * Drives launch_zelto_threads through SupervisorHooks: each test keeps the real hooks or swaps in
 * lambdas for the driver check, the session and the render and capture thread routines. A manual
 * clock makes every supervisor wait advance virtual time at once, unless a test switches to the
 * real clock for threads that really run. Named faults make thread starts and reroute event
 * creation fail. Results are read from captured log lines, from the UI trace file named by
 * ZELTO_UI_TRACE, from the named shutdown event, and from the program's thread handle table, which
 * must be empty after every run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/program.h"
#include "media/reroute/reroute_threads.h"
#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/thread.h"
#include "shell/app_state.h"
#include "shell/config.h"
#include "shell/supervisor.h"
#include "shell/tray.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_shell.h"

using namespace testing_support;
using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::shell;

namespace {

// Tests that loop over cases call SetUp and TearDown themselves for each case, so both must work
// when called more than once.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The UI layer writes its trace to this case's temporary directory, and trace() reads it back.
    setenv("ZELTO_UI_TRACE", (dir / "ui.trace").c_str(), 1);
    // On the manual clock, a one-second wait between driver checks or between sessions costs no
    // real time. Three such waits put the clock at 3000 ms.
    platform::set_clock(&clock);
    ZeltoSetDefaultConfig(*settings_);
    // The old shell goes before the program is replaced, and a new one is made after it, so the
    // shell is never left with a program that no longer exists.
    shell_.reset();
    program_.emplace();
    shell_.emplace();
    // Each test starts from the real hooks and replaces only what it needs.
    hooks_ = real_supervisor_hooks();
    // A session that ends the program at once, as a user's Exit would.
    hooks_.session = [this](const ShellContext& ctx, const DeviceEvents* whole_run) {
      whole_run_seen = whole_run;
      ++sessions;
      // With the default of 1, the first session already ends the program.
      if (sessions >= sessions_before_exit) ctx.run.program.stop();
    };
    // A manual-reset event that starts unset, made under the shutdown name, so a test can check
    // afterwards that the supervisor set it.
    shutdown = prog().event_names().create(kShutdownEventName, platform::ResetMode::Manual, false);
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    platform::clear_faults();
    unsetenv("ZELTO_UI_TRACE");
    // Every slot must be empty again once the supervisor returns, so no thread is left behind.
    for (std::size_t i = 0; i < kThreadSlots; ++i) ASSERT_EQ(prog().thread_handles.get(i), nullptr) << "slot " << i;
  }
  // The program of this case, as the supervisor gets it.
  Program& prog() { return shell_->ctx.run.program; }
  // Runs the supervisor's working life on this case's run.
  void launch() { launch_zelto_threads(shell_->ctx, hooks_); }
  std::string trace() { return read_file(dir / "ui.trace"); }
  // Waits for threads that really run need real time: a virtual clock times them out at once.
  void use_real_clock() { platform::set_clock(nullptr); }

  TempDir dir;
  platform::ManualClock clock;
  // Made afresh by every SetUp, which some tests call again for each of their cases.
  std::optional<ProgramScope> program_;
  SettingsScope settings_;
  // Made afresh with the program, around it.
  std::optional<TestShell> shell_;
  SupervisorHooks hooks_;
  platform::Event shutdown;
  std::atomic<int> sessions{0};
  int sessions_before_exit = 1;
  // What the last session was handed.
  const DeviceEvents* whole_run_seen = nullptr;
  // It has no use other than as a non-null address, preset so the playback test can see the
  // session really was given null.
  DeviceEvents unused_;
};

TEST_F(SupervisorTest, DriverFoundAfterSomeTriesThenSessionsRunUntilExit) {
  int calls = 0;
  // The first three checks fail and the fourth succeeds, which gives three "not found" lines, one
  // "(try 3)" and three one-second waits.
  hooks_.driver_present = [&] { return ++calls > 3 ? 1 : 0; };
  sessions_before_exit = 2;
  uint64_t first_session_at = 0;
  // The default session is kept and called from the wrapper, so counting and stopping on the
  // second session still happen.
  auto count_and_exit = hooks_.session;
  hooks_.session = [&](const ShellContext& ctx, const DeviceEvents* whole_run) {
    // The count is still 0 only before the first session's own increment, so only the first start
    // time is recorded.
    if (sessions.load() == 0) first_session_at = clock.now_ms();
    count_and_exit(ctx, whole_run);
  };
  init_tray(shell_->tray, *settings_,
            1);  // InitInstance adds the icon before the supervisor runs; its balloon needs it
  LogCapture cap(ZELTO_DBG_INFO);
  launch();
  // Removing the icon keeps it from outlasting this case.
  remove_tray_icon(shell_->tray);
  EXPECT_EQ(cap.count("Corvala driver entry is not found"), 3);
  EXPECT_EQ(cap.count("(try 3)"), 1);
  EXPECT_EQ(first_session_at, 3000u);  // one second between checks
  EXPECT_EQ(sessions.load(), 2);
  // Each of the two sessions logs its start and ends its discovery thread, while the final
  // clearing of handles and events happens once.
  EXPECT_EQ(cap.count("SESSION SEQUENCE"), 2);
  EXPECT_EQ(cap.count("Terminating discovery thread"), 2);
  EXPECT_TRUE(shutdown->is_set());
  EXPECT_EQ(cap.count("Cleared thread handles and events"), 1);
  EXPECT_EQ(prog().fatal_exit_code.load(), 0);
  EXPECT_EQ(trace().find("Please Restart"), std::string::npos);
  // The restart box was never shown, but the Initiated balloon was, which is why the icon had to
  // be added first.
  EXPECT_NE(trace().find("\"text\":\"Initiated\xE2\x80\xA6\""), std::string::npos) << trace();
}

// A session that fails at once (no discovery socket, a receive error, no manual-pair event) would
// otherwise be started again at once, for ever: while the program runs, each next session waits a
// second. A session that ends the program is followed by nothing, and nothing waits after it.
TEST_F(SupervisorTest, NextSessionWaitsASecondWhileTheProgramRuns) {
  hooks_.driver_present = [] { return 1; };
  constexpr int kSessions = 4;
  std::vector<uint64_t> starts;
  hooks_.session = [&](const ShellContext&, const DeviceEvents*) {
    // Each start time is read from the manual clock, so the gaps between starts are exactly the
    // pauses the supervisor waited.
    starts.push_back(clock.now_ms());
    if (static_cast<int>(starts.size()) == kSessions) prog().stop();
  };
  launch();
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kSessions));
  for (std::size_t i = 1; i < starts.size(); ++i) {
    // Each gap between consecutive sessions is exactly one restart pause.
    EXPECT_EQ(starts[i] - starts[i - 1], kSessionRestartPauseMs) << "before session " << i + 1;
  }
  EXPECT_EQ(clock.now_ms(), starts.back()) << "the session that ended the program is not followed by a pause";
  EXPECT_TRUE(shutdown->is_set());
}

TEST_F(SupervisorTest, DriverNeverPresentEndsWithoutSession) {
  for (uint32_t err_boxes : {1u, 0u}) {
    SCOPED_TRACE(err_boxes);
    // SetUp is run again for each case and the old trace file is removed, so the trace checks see
    // only this case.
    SetUp();
    std::remove((dir / "ui.trace").c_str());
    settings_->ERR_MSGBOX_EN = err_boxes;
    int calls = 0;
    hooks_.driver_present = [&] {
      ++calls;
      return 0;
    };
    LogCapture cap(ZELTO_DBG_INFO);
    launch();
    // The driver is checked one time more than the 45 logged tries, and the restart message
    // follows the last try.
    EXPECT_EQ(calls, 46);
    EXPECT_EQ(cap.count("Corvala driver entry is not found"), 45);
    EXPECT_EQ(cap.count("(try 45)"), 1);
    EXPECT_EQ(cap.count("Please Restart your PC to complete the installation."), 1);
    // The restart message is always logged, but the box appears in the UI trace only when
    // ERR_MSGBOX_EN is set.
    EXPECT_EQ(trace().find("Please Restart your PC") != std::string::npos, err_boxes != 0);
    EXPECT_EQ(prog().app_running.load(), 0);
    // Giving up on the driver stops the app and leaves a fatal exit code of 1.
    EXPECT_EQ(prog().fatal_exit_code.load(), 1);
    EXPECT_TRUE(shutdown->is_set());
    EXPECT_EQ(sessions.load(), 0);
    EXPECT_EQ(cap.count("SESSION SEQUENCE"), 0);
    EXPECT_EQ(trace().find("Initiated"), std::string::npos);
    // TearDown is called by hand so the thread slots are checked after each case, not only after
    // the last.
    TearDown();
  }
}

// An Exit while the bus driver is looked for ends the looks at once, and nobody is shown the
// driver's box for a program that is ending anyway.
TEST_F(SupervisorTest, StopDuringTheDriverLooksEndsThemWithoutTheBox) {
  int calls = 0;
  hooks_.driver_present = [&] {
    // The stop comes inside the third check, and exactly three calls show that no check follows
    // it.
    if (++calls == 3) prog().stop();
    return 0;
  };
  LogCapture cap(ZELTO_DBG_INFO);
  launch();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(cap.count("Corvala driver entry is not found"), 3);
  EXPECT_EQ(cap.count("Please Restart your PC to complete the installation."), 0);
  EXPECT_EQ(trace().find("Please Restart your PC"), std::string::npos);
  // Unlike running out of tries, a stop leaves the fatal exit code at 0.
  EXPECT_EQ(prog().fatal_exit_code.load(), 0);
  EXPECT_TRUE(shutdown->is_set());
  EXPECT_EQ(sessions.load(), 0);
}

TEST_F(SupervisorTest, PlaybackModeCreatesNoRerouteEventsOrThreads) {
  // Playback mode is the default here, since only the reroute tests set PLAYBACK_MODE_EN to 0.
  hooks_.driver_present = [] { return 1; };
  settings_->NOTIFY_MSG_EN = 0;
  LogCapture cap(ZELTO_DBG_INFO);
  whole_run_seen = &unused_;
  launch();
  EXPECT_EQ(sessions.load(), 1);
  EXPECT_EQ(whole_run_seen, nullptr) << "each playback session makes its own events";
  EXPECT_EQ(cap.count("render thread"), 0);
  EXPECT_EQ(trace().find("balloon"), std::string::npos) << "NOTIFY_MSG_EN 0 shows no balloon";
  EXPECT_TRUE(shutdown->is_set());
}

TEST_F(SupervisorTest, RerouteModeStartsBothThreadsAndStopsThemAtTheEnd) {
  // The render and capture threads really run and wait for one another, so virtual time would end
  // their waits at once.
  use_real_clock();
  hooks_.driver_present = [] { return 1; };
  settings_->PLAYBACK_MODE_EN = 0;
  LogCapture cap(ZELTO_DBG_INFO);
  DeviceEvents seen;
  // Every thread's routine is handed the run the supervisor was given, not one of its own.
  std::atomic<const ShellContext*> session_run{nullptr}, render_run{nullptr}, capture_run{nullptr};
  hooks_.session = [&](const ShellContext& ctx, const DeviceEvents* whole_run) {
    session_run = &ctx;
    ++sessions;
    // The whole-run events are copied out while the session runs, before the teardown clears them.
    if (whole_run != nullptr) seen = *whole_run;
    prog().stop();
  };
  // The init-capture copies the real routine before the assignment replaces it, so the wrapper
  // calls the real thread and not itself.
  hooks_.render_thread = [&, real = hooks_.render_thread](const ShellContext& ctx, const DeviceEvents& events) {
    render_run = &ctx;
    real(ctx, events);
  };
  hooks_.capture_thread = [&, real = hooks_.capture_thread](const ShellContext& ctx, const DeviceEvents& events) {
    capture_run = &ctx;
    real(ctx, events);
  };
  launch();
  EXPECT_EQ(session_run.load(), &shell_->ctx);
  EXPECT_EQ(render_run.load(), &shell_->ctx);
  EXPECT_EQ(capture_run.load(), &shell_->ctx);
  // The session shares the whole run's events: unnamed, each its own, gates manual-reset.
  struct Kind {
    platform::Event DeviceEvents::*member;
    const char* what;
    platform::ResetMode mode;
  };
  const Kind kinds[] = {{&DeviceEvents::pb_start_stop, "pb gate", platform::ResetMode::Manual},
                        {&DeviceEvents::cp_start_stop, "cp gate", platform::ResetMode::Manual},
                        {&DeviceEvents::pb_complete, "pb complete", platform::ResetMode::Auto},
                        {&DeviceEvents::cp_complete, "cp complete", platform::ResetMode::Auto},
                        {&DeviceEvents::pb_ready, "pb ready", platform::ResetMode::Auto},
                        {&DeviceEvents::cp_ready, "cp ready", platform::ResetMode::Auto},
                        {&DeviceEvents::pb_pick_device, "pb pick", platform::ResetMode::Auto},
                        {&DeviceEvents::cp_pick_device, "cp pick", platform::ResetMode::Auto}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    // Reads the same member from the copied events through a pointer to member, for each kind in
    // turn.
    const platform::Event& e = seen.*k.member;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mode(), k.mode);
    EXPECT_TRUE(e->name().empty());
    // Each event is compared with every other kind, so no two members share one event.
    for (const Kind& other : kinds) {
      if (other.member != k.member) {
        EXPECT_NE(e, seen.*other.member) << other.what;
      }
    }
  }
  // The whole-run events carry no int_complete event.
  EXPECT_FALSE(seen.int_complete) << "each session makes its own";
  auto lines = cap.lines();
  const char* expected[] = {"Audio re-route mode, launching threads",
                            "Waiting for audio_render_thread function to initialize.....",
                            "Waiting for audio_capture_thread function to initialize.....",
                            "SESSION SEQUENCE ",
                            "Waiting for render thread to exit",
                            "Terminated render thread",
                            "Waiting for capture thread to exit",
                            "Terminated capture thread",
                            "Cleared thread handles and events"};
  // The expected lines must appear in this order, and any other lines may come in between. The
  // index moves on only when the next expected line is found.
  std::size_t at = 0;
  for (const auto& l : lines)
    if (at < std::size(expected) && l.find(expected[at]) != std::string::npos) ++at;
  EXPECT_EQ(at, std::size(expected)) << cap.text();
  EXPECT_EQ(sessions.load(), 1);
}

TEST_F(SupervisorTest, RerouteThreadThatNeverGetsReadyEndsInTheTeardown) {
  hooks_.driver_present = [] { return 1; };
  // A render thread that fails its set-up without signalling its ready event.
  hooks_.render_thread = [](const ShellContext&, const DeviceEvents&) {};
  settings_->PLAYBACK_MODE_EN = 0;
  LogCapture cap(ZELTO_DBG_INFO);
  launch();
  EXPECT_EQ(cap.count("problem launching in audio_render_thread"), 1);
  // The capture thread that did start is still stopped by the teardown, and no session is run.
  EXPECT_EQ(cap.count("Terminated capture thread"), 1);
  EXPECT_EQ(sessions.load(), 0);
  EXPECT_TRUE(shutdown->is_set());
}

TEST_F(SupervisorTest, ThreadStartFailuresEndInTheTeardown) {
  struct Case {
    const char* fault;
    const char* line;
    bool console;
    uint32_t playback;
  };
  // The discovery and debug shell threads are started in playback mode, and the debug shell only
  // with console mode on. The render and capture threads are started only in reroute mode.
  const Case cases[] = {
      {"thread_start:discovery_server", "Error in Creating discovery_server thread", false, 1},
      {"thread_start:soft_device_shell", "Error in Creating debug shell thread", true, 1},
      {"thread_start:audio_render_thread", "Error in Creating the audio_render_thread", false, 0},
      {"thread_start:audio_capture_thread", "Error in Creating the audio_capture_thread", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SetUp();
    use_real_clock();
    hooks_.driver_present = [] { return 1; };
    shell_->shell.console_mode.store(c.console ? 1 : 0);
    settings_->PLAYBACK_MODE_EN = c.playback;
    // The named fault makes that one thread start fail, and the supervisor logs that failure once.
    platform::inject_fault(c.fault);
    LogCapture cap(ZELTO_DBG_INFO);
    launch();
    EXPECT_EQ(cap.count(c.line), 1);
    EXPECT_EQ(sessions.load(), 0);
    EXPECT_TRUE(shutdown->is_set());
    TearDown();
  }
}

TEST_F(SupervisorTest, ARerouteEventThatCannotBeHadEndsInTheTeardownBeforeAnyThread) {
  struct Case {
    const char* fault;
    const char* line;  // nullptr: the render thread is started and never reports itself ready
  };
  // A pb_ready that cannot be made gets no failure line of its own. The render thread is started
  // anyway and is then reported as never ready.
  const Case cases[] = {
      {"reroute_event:pb_ready", nullptr},
      {"reroute_event:cp_start_stop", "Failed to create cp start stop event"},
      {"reroute_event:pb_start_stop", "Failed to create pb start stop event"},
      {"reroute_event:pb_complete", "Cannot create new events"},
      {"reroute_event:cp_complete", "Cannot create cp_complete events"},
      {"reroute_event:pb_pick_device", "Unable to create CORVALA_ZELTO_PB_PICK_DEVICE event: 8."},
      {"reroute_event:cp_pick_device", "Unable to create CORVALA_ZELTO_CP_PICK_DEVICE event: 8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SetUp();
    hooks_.driver_present = [] { return 1; };
    int threads = 0;
    // Both routines only count their calls, so a count of 0 shows that the failure came before any
    // thread was started.
    hooks_.render_thread = [&threads](const ShellContext&, const DeviceEvents&) { ++threads; };
    hooks_.capture_thread = [&threads](const ShellContext&, const DeviceEvents&) { ++threads; };
    settings_->PLAYBACK_MODE_EN = 0;
    platform::inject_fault(c.fault);
    LogCapture cap(ZELTO_DBG_INFO);
    launch();
    if (c.line != nullptr) {
      EXPECT_EQ(cap.count(c.line), 1) << cap.text();
      EXPECT_EQ(threads, 0);
    } else {
      EXPECT_EQ(cap.count("problem launching in audio_render_thread"), 1) << cap.text();
    }
    EXPECT_EQ(sessions.load(), 0);
    EXPECT_TRUE(shutdown->is_set());
    TearDown();
  }
}

TEST_F(SupervisorTest, CitrixWatcherRunsOnlyWithTheLibraryAndTheSetting) {
  use_real_clock();
  hooks_.driver_present = [] { return 1; };
  platform::WorkerHandle seen;
  hooks_.session = [&](const ShellContext&, const DeviceEvents*) {
    // The slot is read while the session runs, because the supervisor has cleared the table by the
    // time it returns.
    seen = prog().thread_handles.get(kSlotVdiSession);
    prog().stop();
  };
  settings_->VDI_SESSION_CONTROL_EN = 1;
  // The setting alone, without the library, starts no watcher.
  prog().wfapi_present.store(0);
  launch();
  EXPECT_EQ(seen, nullptr) << "no watcher without the library";

  // SetUp again gives a fresh program, a fresh shell and real hooks for the second run. Both hooks
  // are therefore set again.
  SetUp();
  hooks_.driver_present = [] { return 1; };
  hooks_.session = [&](const ShellContext&, const DeviceEvents*) {
    seen = prog().thread_handles.get(kSlotVdiSession);
    prog().stop();
  };
  settings_->VDI_SESSION_CONTROL_EN = 1;
  prog().wfapi_present.store(1);
  launch();
  EXPECT_NE(seen, nullptr);
  // In playback mode the watcher is left to WinMain's walk of the table.
  if (auto w = prog().thread_handles.take(kSlotVdiSession)) platform::stop_and_close(w, 1000);
  // Resetting the library flag keeps it from carrying into the next case.
  prog().wfapi_present.store(0);
}

}  // namespace
