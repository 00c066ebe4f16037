// Each way the program is stopped ends a session wherever it waits, at once: the waits include the
// program's stopping event, so none of them runs out its time-out first. Program time runs a
// thousand times slower than real time here, so a wait that only a time-out ended would take far
// longer than the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "link/pairing/discovery_server.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_stop.h"
#include "media/media_streams.h"
#include "platform/os/clock.h"
#include "shell/winmain.h"
#include "tests/support/log_capture.h"
#include "tests/unit/session/session_fixture.h"

using namespace zelto::common;
using namespace zelto::media;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

constexpr double kSlowTime = 1000.0;
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kBound = std::chrono::seconds(5);

// Where the session waits when the stop comes.
enum class Waits { ForADatagram, ForTheOldEndpoint, ForTheUser };
// Who stops the program.
enum class Trigger { TrayExit, Signal, FatalFailureOnASessionThread };

struct Case {
  const char* name;
  Waits waits;
  Trigger trigger;
};

class SessionStop : public SessionTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    platform::set_clock(&slow_);
    program_->set_stop_reactions(&reactions_);
  }

  void stop(Trigger t) {
    switch (t) {
      case Trigger::TrayExit:
        program().exit_requested.store(1);
        program().stop();
        break;
      case Trigger::Signal: {
        ShellProgram shell;  // no main window: the handler's post goes nowhere
        signalHandler(*program_, shell, SIGTERM);
        break;
      }
      case Trigger::FatalFailureOnASessionThread:
        // As the session's own failures do: the waits end, nobody is kicked.
        std::thread([] {
          program().fatal_exit_code.store(1);
          program().stop(StopWakes::WaitsOnly);
        }).join();
        break;
    }
  }

  platform::ScaledClock slow_{kSlowTime};
  SessionStopReactions reactions_{*pairing_session_};
};

TEST_P(SessionStop, TheWaitingSessionEndsAtOnce) {
  const Case& c = GetParam();
  testing_support::LogCapture log(2);
  switch (c.waits) {
    case Waits::ForADatagram:
      pairing_session().pair_mode.store(PAIR_MODE_AUTO);
      break;
    case Waits::ForTheOldEndpoint:
      pairing_session().pair_mode.store(PAIR_MODE_AUTO);
      media_streams().phone_endpoint_present.store(1);
      break;
    case Waits::ForTheUser:
      pairing_session().pair_mode.store(PAIR_MODE_MANUAL);
      break;
  }
  std::future<void> session = std::async(std::launch::async, [this] { run_discovery_server(); });
  ASSERT_EQ(session.wait_for(kSettle), std::future_status::timeout) << "the session waits";
  stop(c.trigger);
  const bool ended = session.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(ended) << log.text();
  if (!ended) {
    // Lets the session go so that the test can end.
    platform::set_clock(nullptr);
    program().app_running.store(0);
    pairing_session().ctl_socket.kick();
  }
  session.wait();
  EXPECT_EQ(program().app_running.load(), 0);
  EXPECT_EQ(program().signal_exit.load(), c.trigger == Trigger::Signal ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, SessionStop,
    ::testing::Values(
        Case{"exit_while_waiting_for_a_datagram", Waits::ForADatagram, Trigger::TrayExit},
        Case{"signal_while_waiting_for_a_datagram", Waits::ForADatagram, Trigger::Signal},
        Case{"fatal_while_waiting_for_a_datagram", Waits::ForADatagram, Trigger::FatalFailureOnASessionThread},
        Case{"exit_while_the_old_endpoint_is_present", Waits::ForTheOldEndpoint, Trigger::TrayExit},
        Case{"signal_while_the_old_endpoint_is_present", Waits::ForTheOldEndpoint, Trigger::Signal},
        Case{"fatal_while_the_old_endpoint_is_present", Waits::ForTheOldEndpoint,
             Trigger::FatalFailureOnASessionThread},
        Case{"exit_while_waiting_for_the_user", Waits::ForTheUser, Trigger::TrayExit},
        Case{"signal_while_waiting_for_the_user", Waits::ForTheUser, Trigger::Signal},
        Case{"fatal_while_waiting_for_the_user", Waits::ForTheUser, Trigger::FatalFailureOnASessionThread}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
