// Worker threads: the stop path, bounded close of a worker that ignores its stop event, closing
// from several threads at once, start failures, and the census of running workers.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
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

// An owner that cannot hand its objects to its workers waits for those started since it began;
// a worker started before is not its concern, and a worker asking never waits for itself.
TEST(WorkerCensus, WorkersStartedSinceAMarkAreWaitedForAndNamed) {
  Event release_before = create_event(ResetMode::Manual, false);
  WorkerHandle before = start_worker("before_mark", [release_before] { wait_one(*release_before, kInfinite); });
  ASSERT_TRUE(before);
  const WorkerMark mark = worker_start_mark();
  Event release_after = create_event(ResetMode::Manual, false);
  std::atomic<bool> waited_for_itself{true};
  WorkerHandle after = start_worker("after_mark", [release_after, mark, &waited_for_itself] {
    wait_one(*release_after, kInfinite);
    waited_for_itself = !wait_for_workers_since(mark, 0);
  });
  ASSERT_TRUE(after);

  EXPECT_FALSE(wait_for_workers_since(mark, 0));
  EXPECT_EQ(workers_running_since(mark), std::vector<std::string>{"after_mark"});
  EXPECT_FALSE(after->close(0)) << "the bounded join gives up; the census still counts the worker";
  EXPECT_FALSE(wait_for_workers_since(mark, 0));

  release_after->set();
  EXPECT_TRUE(wait_for_workers_since(mark, kEndBoundMs));
  EXPECT_TRUE(workers_running_since(mark).empty());
  EXPECT_FALSE(waited_for_itself.load());
  EXPECT_FALSE(before->finished()) << "a worker started before the mark is not waited for";

  release_before->set();
  EXPECT_TRUE(before->close(kEndBoundMs));
}

// What a routine holds goes with it, before the worker counts as ended: an owner that waited for
// the end may then free what those holdings reach. A bounded close that gave up changes nothing.
TEST(WorkerCensus, ARoutineLetsGoOfWhatItHoldsBeforeItCountsAsEnded) {
  std::atomic<bool> released{false};
  const WorkerMark mark = worker_start_mark();
  Event release = create_event(ResetMode::Manual, false);
  {
    std::shared_ptr<int> held(new int(0), [&released](int* p) {
      delete p;
      released.store(true);
    });
    WorkerHandle w = start_worker("holder", [release, held] { wait_one(*release, kInfinite); });
    ASSERT_TRUE(w);
    EXPECT_FALSE(stop_and_close(w, 0));
  }
  EXPECT_FALSE(released.load()) << "the worker left behind keeps what it holds";
  release->set();
  ASSERT_TRUE(wait_for_workers_since(mark, kEndBoundMs));
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace platform
