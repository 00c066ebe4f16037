// Worker threads: the stop path, bounded close of a worker that ignores its stop event, closing
// from several threads at once, and start failures.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/thread.h"

namespace platform {
namespace {

// Only reached when a worker that should end does not.
constexpr Dword kEndBoundMs = 10000;
// A bound of program time that, under the manual clock, costs no real time.
constexpr Dword kVirtualBoundMs = 5000;

class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { set_clock(c); }
  ~ScopedClock() { set_clock(nullptr); }
};

TEST(Worker, RoutineThatWaitsOnItsStopEventEndsOnStopAndIsJoined) {
  std::atomic<bool> saw_own_stop_event{false};
  WorkerHandle w;
  Event started = create_event(ResetMode::Manual, false);
  w = start_worker("stoppable", [&] {
    started->set();
    wait_one(*this_worker_stop_event(), kInfinite);
    saw_own_stop_event = this_worker_stop_event()->is_set();
  });
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name(), "stoppable");
  ASSERT_EQ(wait_one(*started, kEndBoundMs), kWaitObject0);
  EXPECT_FALSE(w->finished());
  EXPECT_FALSE(w->stop_requested());

  EXPECT_TRUE(stop_and_close(w, kEndBoundMs));
  EXPECT_TRUE(w->stop_requested());
  EXPECT_TRUE(w->finished());
  EXPECT_TRUE(w->done_event()->is_set());
  EXPECT_TRUE(saw_own_stop_event.load());
  EXPECT_TRUE(w->close(0)) << "a second close reports the first one's join";
}

TEST(Worker, BoundedCloseOfAWorkerThatIgnoresStopDetachesIt) {
  ManualClock manual;
  ScopedClock installed(&manual);
  Event release = create_event(ResetMode::Manual, false);
  WorkerHandle w = start_worker("stubborn", [release] { wait_one(*release, kInfinite); });
  ASSERT_TRUE(w);

  EXPECT_FALSE(stop_and_close(w, kVirtualBoundMs));
  EXPECT_EQ(manual.now_ms(), kVirtualBoundMs) << "the bound was waited in program time";
  EXPECT_FALSE(w->close(kVirtualBoundMs)) << "already detached";

  // The detached thread still ends cleanly, and its handle may die before or after it.
  Event done = w->done_event();
  w.reset();
  release->set();
  EXPECT_EQ(wait_one(*done, kInfinite), kWaitObject0);
}

TEST(Worker, ConcurrentClosesJoinOnceAndAgree) {
  constexpr int kClosers = 6;
  Event release = create_event(ResetMode::Manual, false);
  WorkerHandle w = start_worker("shared", [release] { wait_one(*release, kInfinite); });
  ASSERT_TRUE(w);
  std::atomic<int> joined{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < kClosers; ++i) {
    closers.emplace_back([&] {
      if (w->close(kEndBoundMs)) joined.fetch_add(1);
    });
  }
  release->set();
  for (auto& t : closers) t.join();
  EXPECT_EQ(joined.load(), kClosers);
}

TEST(Worker, ThrowingRoutineStillCountsAsFinished) {
  WorkerHandle w = start_worker("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->wait_done(kEndBoundMs));
  EXPECT_TRUE(w->close(kEndBoundMs));
}

TEST(Worker, DroppingAnUnclosedHandleDoesNotEndTheProcess) {
  Event release = create_event(ResetMode::Manual, false);
  WorkerHandle w = start_worker("dropped", [release] { wait_one(*release, kInfinite); });
  ASSERT_TRUE(w);
  Event done = w->done_event();
  w.reset();
  release->set();
  EXPECT_EQ(wait_one(*done, kEndBoundMs), kWaitObject0);
}

TEST(Worker, InjectedStartFaultFailsThatNameOnce) {
  clear_faults();
  inject_fault("thread_start:faulty");
  set_last_error(kErrorSuccess);
  EXPECT_EQ(start_worker("faulty", [] {}), nullptr);
  EXPECT_EQ(get_last_error(), kErrorNotEnoughMemory);
  WorkerHandle w = start_worker("faulty", [] {});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->close(kEndBoundMs));
  clear_faults();
}

TEST(Worker, NonWorkersSeeOneNeverSignalledStopEvent) {
  const Event& mine = this_worker_stop_event();
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->is_set());
  Event other_thread;
  std::thread([&] { other_thread = this_worker_stop_event(); }).join();
  EXPECT_EQ(other_thread, mine);
  EXPECT_EQ(wait_one(*mine, 0), kWaitTimeout);
}

TEST(Worker, StopAndCloseOfNoWorkerIsANoOp) { EXPECT_TRUE(stop_and_close(nullptr, 0)); }

}  // namespace
}  // namespace platform
