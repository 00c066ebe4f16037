// The signal thread. Every case runs in a child process of its own (a death test re-executing
// this binary), since blocking termination signals and raising them must not touch the runner.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/signals.h"

namespace platform {
namespace {

// Only reached when a signal never arrives.
constexpr Dword kDeliveryBoundMs = 10000;
constexpr int kExitReceived = 0;
constexpr int kExitNotReceived = 3;
constexpr int kExitStartFailed = 4;

// In the child: starts the thread, sends `signo` to the whole process as an outside sender
// would, and exits with whether the handler saw it on the signal thread.
[[noreturn]] void send_and_report(int signo) {
  Event received = create_event(ResetMode::Manual, false);
  std::atomic<int> seen{0};
  if (!start_signal_thread([&](int s) {
        seen.store(s);
        received->set();
      })) {
    std::_Exit(kExitStartFailed);
  }
  ::kill(::getpid(), signo);
  const bool got = wait_one(*received, kDeliveryBoundMs) == kWaitObject0;
  stop_signal_thread();
  std::fprintf(stderr, "handled=%d\n", seen.load());
  std::_Exit(got && seen.load() == signo ? kExitReceived : kExitNotReceived);
}

class SignalsDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsDeathTest, TerminationSignalsReachTheHandlerThread) {
  EXPECT_EXIT(send_and_report(SIGINT), testing::ExitedWithCode(kExitReceived), "handled=2");
  EXPECT_EXIT(send_and_report(SIGTERM), testing::ExitedWithCode(kExitReceived), "handled=15");
  EXPECT_EXIT(send_and_report(SIGABRT), testing::ExitedWithCode(kExitReceived), "handled=6");
}

TEST_F(SignalsDeathTest, BrokenPipeIsIgnored) {
  EXPECT_EXIT(
      {
        if (!start_signal_thread([](int) {})) std::_Exit(kExitStartFailed);
        ::kill(::getpid(), SIGPIPE);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(kExitStartFailed);
        ::close(fds[0]);
        char byte = 0;
        (void)::write(fds[1], &byte, 1);
        stop_signal_thread();
        std::_Exit(kExitReceived);
      },
      testing::ExitedWithCode(kExitReceived), "");
}

TEST_F(SignalsDeathTest, StopJoinsAndTheThreadCanBeStartedAgain) {
  EXPECT_EXIT(
      {
        if (!start_signal_thread([](int) {})) std::_Exit(kExitStartFailed);
        if (start_signal_thread([](int) {})) std::_Exit(kExitNotReceived);  // one at a time
        stop_signal_thread();
        stop_signal_thread();  // no-op
        send_and_report(SIGTERM);
      },
      testing::ExitedWithCode(kExitReceived), "handled=15");
}

}  // namespace
}  // namespace platform
