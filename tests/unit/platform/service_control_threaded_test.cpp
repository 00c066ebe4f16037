// The service dispatcher with real stop signals. Each run happens in a child process of its own (a
// death test that re-executes this binary): the signal is sent to the whole process, as systemd or
// a terminal sends it, and must never reach the test runner. The child checks what it saw (the
// status file, the notifications systemd would have got) and exits 0 when all was right, else it
// says what was wrong on its error output.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/service_control.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/platform/notify_listener.h"

namespace platform {
namespace {

using testing_notify::NotifyListener;

constexpr const char* kService = "CorvalaZeltoService";
// Only reached when the stop never arrives.
constexpr Dword kStopBoundMs = 10000;
constexpr int kExitAllRight = 0;
constexpr int kExitWrong = 1;

ServiceStatus status_of(Dword state, Dword controls, Dword check_point) {
  ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = controls;
  s.check_point = check_point;
  return s;
}

bool stop_signals_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

// What the child found wrong, one line each.
class Findings {
 public:
  void expect(bool ok, const std::string& what) {
    if (!ok) wrong_ += what + "\n";
  }
  // Removes the child's machine folder (the child never runs destructors) and exits.
  [[noreturn]] void exit(const std::string& root) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::fputs(wrong_.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(wrong_.empty() ? kExitAllRight : kExitWrong);
  }

 private:
  std::string wrong_;
};

std::string mainpid_line() { return "MAINPID=" + std::to_string(::getpid()) + "\n"; }

// The service's life as it runs under systemd: START_PENDING, RUNNING, a stop signal from outside
// to the handler (which reports STOP_PENDING and releases the main routine), STOPPED.
[[noreturn]] void run_stopped_by(int signo, const std::string& root, NotifyListener& systemd) {
  Findings findings;
  findings.expect(!stop_signals_blocked(), "stop signals blocked before the run");
  Event stop = create_event(ResetMode::Manual, false);
  std::atomic<int> stops{0};
  std::atomic<int> other_controls{0};
  std::atomic<bool> main_ran{false};
  std::atomic<bool> main_blocks_signals{false};
  std::atomic<bool> second_dispatcher_refused{false};
  std::atomic<bool> stop_seen{false};

  const bool dispatched = start_service_ctrl_dispatcher(kService, [&] {
    main_ran = true;
    main_blocks_signals = stop_signals_blocked();
    register_service_ctrl_handler(kService, [&](Dword control) {
      if (control != kServiceControlStop) {
        other_controls.fetch_add(1);
        return;
      }
      stops.fetch_add(1);
      set_service_status(status_of(kServiceStopPending, 0, 4));
      stop->set();
    });
    set_service_status(status_of(kServiceStartPending, 0, 0));
    second_dispatcher_refused =
        !start_service_ctrl_dispatcher(kService, [] {}) && get_last_error() == kErrorServiceAlreadyRunning;
    set_service_status(status_of(kServiceRunning, kServiceAcceptStop, 0));
    // From a thread of its own to the whole process, as an outside sender would.
    std::thread([signo] { ::kill(::getpid(), signo); }).join();
    stop_seen = wait_one(*stop, kStopBoundMs) == kWaitObject0;
    set_service_status(status_of(kServiceStopped, 0, 3));
  });

  findings.expect(dispatched, "the dispatcher failed");
  findings.expect(main_ran, "the main routine did not run");
  findings.expect(main_blocks_signals, "the main routine's thread takes stop signals");
  findings.expect(second_dispatcher_refused, "a second dispatcher was not refused");
  findings.expect(stop_seen, "the stop never reached the main routine");
  findings.expect(stops.load() == 1, "stop controls: " + std::to_string(stops.load()));
  findings.expect(other_controls.load() == 0, "other controls arrived");
  findings.expect(!stop_signals_blocked(), "the signal mask was not given back");

  char expected_file[256];
  std::snprintf(expected_file, sizeof expected_file,
                "STATE=1\nCONTROLS=0\nWIN32_EXIT_CODE=0\nSERVICE_EXIT_CODE=0\nCHECKPOINT=3\nWAIT_HINT=0\n"
                "PID=%d\n",
                static_cast<int>(::getpid()));
  const std::string file = testing_support::read_file(service_status_file(kService));
  findings.expect(file == expected_file, "status file: " + file);

  const std::vector<std::string> expected_notes = {
      "STATUS=START_PENDING\n" + mainpid_line(),
      "READY=1\nSTATUS=RUNNING\n" + mainpid_line(),
      "STOPPING=1\nSTATUS=STOP_PENDING\n" + mainpid_line(),
      "STATUS=STOPPED\n" + mainpid_line(),
  };
  const std::vector<std::string> notes = systemd.take();
  std::string got;
  for (const std::string& n : notes) got += "[" + n + "]";
  findings.expect(notes == expected_notes, "notifications: " + got);
  findings.exit(root);
}

class ServiceDispatcherDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ServiceDispatcherDeathTest, StopSignalReachesTheHandlerAndTheDispatcherReturns) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    testing_support::ScopedMachine machine;
    NotifyListener systemd(machine.root() + "/notify");
    ASSERT_TRUE(systemd.bound());
    EXPECT_EXIT(run_stopped_by(signo, machine.root(), systemd), testing::ExitedWithCode(kExitAllRight), "^$");
  }
}

// A stop sent just before the main routine returns: it reaches the handler registered under the
// service's own name, and only that one; whether taken or not, it does not end the process when
// the dispatcher gives the signal mask back.
struct LateStopCase {
  const char* label;
  const char* registered_as;
  int expected_calls;
};

TEST_F(ServiceDispatcherDeathTest, StopSentAsTheMainRoutineEnds) {
  const LateStopCase cases[] = {
      {"the service's handler", kService, 1},
      {"another service's handler", "AnotherService", 0},
  };
  for (const LateStopCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::ScopedMachine machine;
    EXPECT_EXIT(
        {
          Findings findings;
          std::atomic<int> calls{0};
          const bool dispatched = start_service_ctrl_dispatcher(kService, [&] {
            register_service_ctrl_handler(c.registered_as, [&](Dword) { calls.fetch_add(1); });
            ::kill(::getpid(), SIGTERM);
          });
          findings.expect(dispatched, "the dispatcher failed");
          findings.expect(calls.load() == c.expected_calls, "handler calls: " + std::to_string(calls.load()));
          findings.expect(!stop_signals_blocked(), "the signal mask was not given back");
          findings.exit(machine.root());
        },
        testing::ExitedWithCode(kExitAllRight), "^$");
  }
}

}  // namespace
}  // namespace platform
