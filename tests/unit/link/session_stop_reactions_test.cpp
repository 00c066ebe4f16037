// The session's part of a program stop acts on the program that stops: with two programs in the
// process (a test's and the process's own), a stop releases the session that waits for the user
// in its own program and no other.
#include <gtest/gtest.h>

#include "common/program.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_stop.h"
#include "platform/os/event.h"
#include "tests/support/program_scope.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

TEST(SessionStopReactions, AStopReleasesOnlyTheWaiterOfItsOwnProgram) {
  struct Case {
    const char* name;
    bool owner_installed;  // whether the stopping program is the one program() returns
  };
  const Case cases[] = {
      {"the stopping program is the installed one", true},
      {"another program is installed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingSession session;  // nothing to kick: the reactions report it and go on
    ProgramScope installed;
    Program separate;
    Program& owner = c.owner_installed ? *installed : separate;
    Program& other = c.owner_installed ? separate : *installed;
    SessionStopReactions reactions(session);
    owner.set_stop_reactions(&reactions);
    // A session of each program waits for the user on its program's manual-pair event.
    const platform::Event owners_waiter =
        owner.event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
    const platform::Event others_waiter =
        other.event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
    ASSERT_TRUE(owners_waiter && others_waiter);

    const StopResult result = owner.stop();
    EXPECT_TRUE(result.released);
    EXPECT_EQ(platform::wait_one(*owners_waiter, 0), platform::kWaitObject0) << "the owner's session is released";
    EXPECT_EQ(platform::wait_one(*others_waiter, 0), platform::kWaitTimeout)
        << "the other program's session still waits";
    EXPECT_EQ(other.app_running.load(), 1);
  }
}

}  // namespace
