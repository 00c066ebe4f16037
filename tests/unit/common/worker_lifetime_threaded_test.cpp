// A worker that a bounded join gave up on, or that has not even begun to run when its owner's scope
// ends, still finds what it reaches through the program alive: the scope waits for it.
#include <gtest/gtest.h>

#include <atomic>

#include "common/program.h"
#include "platform/os/event.h"
#include "platform/os/thread.h"
#include "tests/support/program_scope.h"

using namespace zelto::common;

namespace {

// Opens the worker's start as the scope that holds it ends: the worker begins to run only while the
// objects declared before it are being taken down.
class OpenOnExit {
 public:
  explicit OpenOnExit(platform::Event gate) : gate_(std::move(gate)) {}
  ~OpenOnExit() { gate_->set(); }
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;

 private:
  platform::Event gate_;
};

TEST(WorkerLifetime, AWorkerStillStartingWhenItsProgramsScopeEndsFindsThatProgramAlive) {
  const platform::Event start = platform::create_event(platform::ResetMode::Manual, false);
  const Program* installed = nullptr;
  std::atomic<const Program*> seen{nullptr};
  std::atomic<bool> named_event_made{false};
  {
    ProgramScope scope;
    installed = &*scope;
    OpenOnExit open_start(start);
    // As the Citrix watcher does at its start: it looks up a named event in the program's table.
    platform::WorkerHandle w = platform::start_worker("late_starter", [start, &seen, &named_event_made] {
      platform::wait_one(*start, platform::kInfinite);
      seen.store(&program());
      named_event_made.store(program().event_names().create("Local\\CORVALA_ZELTO_LATE_STARTER",
                                                            platform::ResetMode::Manual, false) != nullptr);
    });
    ASSERT_TRUE(w);
    EXPECT_FALSE(platform::stop_and_close(w, 0)) << "the bounded join gives up on a worker still at its start";
  }
  EXPECT_EQ(seen.load(), installed) << "the worker ran before the scope let its program go";
  EXPECT_TRUE(named_event_made.load());
}

}  // namespace
