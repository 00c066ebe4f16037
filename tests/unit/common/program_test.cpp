// The program's stop signals: the termination signal's flag and the event a wait includes in its
// place stay in step, so that a woken thread finds the flag and a handled signal wakes nobody.
#include "common/program.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/event.h"

using namespace zelto::common;

namespace {

// Records what a stop asked of the modules above, and answers as told.
class RecordingReactions final : public StopReactions {
 public:
  int kick_session() override {
    // The waits that include the program's event must be ended before the session is woken.
    order += program_stopped() ? "kick " : "kick-too-early ";
    return kick_error;
  }
  bool release_waiting_session(Program& owner) override {
    order += program_stopped() ? "release " : "release-too-early ";
    if (&owner != p) order += "of-another-program ";
    return released;
  }
  bool program_stopped() const { return p->app_running.load() == 0 && p->app_stopping_event()->is_set(); }

  Program* p = nullptr;
  int kick_error = 0;
  bool released = true;
  std::string order;
};

TEST(ProgramStop, EndsTheWaitsThenWakesTheSessionUnlessTheSessionItselfStops) {
  struct Case {
    const char* name;
    bool install;
    StopWakes wakes;
    int kick_error;
    bool released;
    const char* order;  // what the reactions were asked, in order
  };
  const Case cases[] = {
      {"an outside stopper wakes the session", true, StopWakes::All, 0, true, "kick release "},
      {"failed reactions are reported to the stopper", true, StopWakes::All, 88, false, "kick release "},
      {"the session thread itself wakes nobody", true, StopWakes::WaitsOnly, 0, true, ""},
      {"without reactions only the waits end", false, StopWakes::All, 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    RecordingReactions r;
    r.p = &p;
    r.kick_error = c.kick_error;
    r.released = c.released;
    if (c.install) p.set_stop_reactions(&r);
    const StopResult result = p.stop(c.wakes);
    EXPECT_EQ(p.app_running.load(), 0);
    EXPECT_EQ(platform::wait_one(*p.app_stopping_event(), 0), platform::kWaitObject0);
    EXPECT_EQ(r.order, c.order);
    const bool woke = std::string(c.order).size() != 0;
    EXPECT_EQ(result.kick_error, woke ? c.kick_error : 0);
    EXPECT_EQ(result.released, woke ? c.released : true);
    EXPECT_EQ(p.signal_exit.load(), 0) << "only a signal raises signal_exit";
  }
}

// A program with the recording reactions installed.
struct ProgramWithReactions {
  ProgramWithReactions() {
    r.p = &p;
    p.set_stop_reactions(&r);
  }
  Program p;
  RecordingReactions r;
};

// A later stopper may find a session that an earlier one could not reach yet: each stop wakes it.
TEST(ProgramStop, EveryStopWakesTheSessionAgain) {
  ProgramWithReactions w;
  w.p.stop();
  w.p.stop();
  EXPECT_EQ(w.r.order, "kick release kick release ");
}

TEST(ProgramStop, ASignalRaisesSignalExitBeforeItStops) {
  ProgramWithReactions w;
  Program& p = w.p;
  RecordingReactions& r = w.r;
  p.stop_on_signal();
  EXPECT_EQ(p.signal_exit.load(), 1);
  EXPECT_TRUE(p.signal_exit_event()->is_set());
  EXPECT_EQ(p.app_running.load(), 0);
  EXPECT_EQ(r.order, "kick release ");
}

TEST(ProgramSignal, FlagAndEventRiseAndClearTogether) {
  Program p;
  ASSERT_TRUE(p.signal_exit_event());
  EXPECT_EQ(p.signal_exit.load(), 0);
  EXPECT_FALSE(p.signal_exit_event()->is_set());

  p.raise_signal_exit();
  EXPECT_EQ(p.signal_exit.load(), 1);
  EXPECT_TRUE(p.signal_exit_event()->is_set());
  // Manual-reset: every wait that includes it sees it, not only the first.
  EXPECT_EQ(platform::wait_one(*p.signal_exit_event(), 0), platform::kWaitObject0);
  EXPECT_EQ(platform::wait_one(*p.signal_exit_event(), 0), platform::kWaitObject0);

  p.clear_signal_exit();
  EXPECT_EQ(p.signal_exit.load(), 0);
  EXPECT_EQ(platform::wait_one(*p.signal_exit_event(), 0), platform::kWaitTimeout);
}

TEST(ProgramSignal, EachProgramHasItsOwnEvent) {
  Program a;
  Program b;
  a.raise_signal_exit();
  EXPECT_FALSE(b.signal_exit_event()->is_set());
  EXPECT_EQ(b.signal_exit.load(), 0);
}

}  // namespace
