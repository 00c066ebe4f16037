// The program's stop signals: the termination signal's flag and the event a wait includes in its
// place stay in step, so that a woken thread finds the flag and a handled signal wakes nobody.
#include "common/program.h"

#include <gtest/gtest.h>

#include "platform/os/event.h"

namespace {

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
