// Events shared between threads: auto-reset signals are taken by exactly one waiter (through
// wait_any or a WaitSet), waits wake on signals from other threads, and concurrent create-or-open
// agrees on one object.
#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/event_names.h"

namespace platform {
namespace {

constexpr int kWaiters = 8;
constexpr int kSignals = 50;
// Only reached when a signal is lost: no waiter may take longer to pick up a set.
constexpr auto kConsumeBound = std::chrono::seconds(10);

bool wait_until_consumed(const Event& e) {
  auto limit = std::chrono::steady_clock::now() + kConsumeBound;
  while (e->is_set()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// kWaiters threads wait on {work, quit} with `wait_loop` (which returns the number of times it
// got `work` once it got `quit`) while kSignals auto-reset signals are set one after another.
template <typename WaitLoop>
void each_signal_wakes_exactly_one_waiter(WaitLoop wait_loop) {
  Event work = create_event(ResetMode::Auto, false);
  Event quit = create_event(ResetMode::Manual, false);
  std::atomic<int> wakeups{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      Waitable* list[] = {work.get(), quit.get()};
      wakeups.fetch_add(wait_loop(list));
    });
  }
  for (int k = 0; k < kSignals; ++k) {
    work->set();
    // The next set must not merge with this one: wait until a waiter took it.
    ASSERT_TRUE(wait_until_consumed(work)) << "signal " << k << " was never taken";
  }
  quit->set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(wakeups.load(), kSignals);
  EXPECT_FALSE(work->is_set());
}

TEST(EventThreaded, EachAutoResetSignalWakesExactlyOneWaiter) {
  each_signal_wakes_exactly_one_waiter([](std::span<Waitable* const> list) {
    int got = 0;
    while (wait_any(list, kInfinite) == kWaitObject0) ++got;
    return got;
  });
}

// Waiters that lose a signal to another thread poll again for the rest of their time-out: none
// of these finite waits may end in a time-out or a failure.
TEST(EventThreaded, WaitSetWaitersThatLoseASignalWaitOnForTheRest) {
  constexpr Dword kLongBoundMs = 60000;
  each_signal_wakes_exactly_one_waiter([](std::span<Waitable* const> list) {
    WaitSet waits(list);
    int got = 0;
    Dword r;
    while ((r = waits.wait(kLongBoundMs)) == kWaitObject0) ++got;
    EXPECT_EQ(r, kWaitObject0 + 1);
    return got;
  });
}

TEST(EventThreaded, WaitWakesWhenAnotherThreadSets) {
  Event e = create_event(ResetMode::Auto, false);
  std::thread setter([&] { e->set(); });
  EXPECT_EQ(wait_one(*e, kInfinite), kWaitObject0);
  setter.join();
  EXPECT_FALSE(e->is_set());
}

TEST(EventThreaded, ConcurrentCreatorsShareOneObjectAndOnlyOneIsFirst) {
  EventNames names;
  constexpr int kCreators = 8;
  std::vector<Event> got(kCreators);
  std::vector<Dword> errors(kCreators);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = names.create("evt-race", i % 2 ? ResetMode::Auto : ResetMode::Manual, false);
      errors[i] = get_last_error();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  int firsts = 0;
  for (int i = 0; i < kCreators; ++i) {
    ASSERT_EQ(got[i], got[0]);
    if (errors[i] == kErrorSuccess) {
      ++firsts;
    } else {
      EXPECT_EQ(errors[i], kErrorAlreadyExists);
    }
  }
  EXPECT_EQ(firsts, 1);
}

// Handles of one name dropped and re-created from several threads: the table must never
// hand out a dead object nor lose a live one.
TEST(EventThreaded, CreateAndDropRacesKeepTheTableConsistent) {
  EventNames names;
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        Event e = names.create("evt-churn", ResetMode::Manual, false);
        if (!e) {
          failures.fetch_add(1);
          continue;
        }
        e->set();
        Event opened = names.open("evt-churn");
        if (opened != e) failures.fetch_add(1);  // our handle keeps it alive: same object
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names.open("evt-churn"), nullptr);
}

}  // namespace
}  // namespace platform
