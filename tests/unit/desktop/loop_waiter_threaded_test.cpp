// The message queue waiting through a toolkit's loop (LoopWaiter), as the desktop backend makes it
// do: posts from other threads and due timers must still end the main thread's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ui/loop_waiter.h"
#include "platform/ui/message_queue.h"

namespace platform {
namespace {

// A toolkit loop with nothing of its own to run: it sleeps until woken or until the time is up.
class SleepingWaiter : public LoopWaiter {
 public:
  bool wait(int64_t timeout_ns) override {
    std::unique_lock lock(wake_lock_);
    waits_.fetch_add(1);
    bool timed_out = false;
    if (timeout_ns < 0) {
      woken_cv_.wait(lock, [this] { return woken_; });
    } else {
      timed_waits_.fetch_add(1);
      timed_out = !woken_cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns), [this] { return woken_; });
    }
    woken_ = false;
    return timed_out;
  }
  void wake() override {
    {
      std::lock_guard guard(wake_lock_);
      woken_ = true;
    }
    woken_cv_.notify_all();
  }
  int waits() const { return waits_.load(); }
  int timed_waits() const { return timed_waits_.load(); }

 private:
  std::mutex wake_lock_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
  std::atomic<int> waits_{0};
  std::atomic<int> timed_waits_{0};
};

std::vector<Msg> seen;  // only the loop's thread touches it

intptr_t record_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  seen.push_back(Msg{hwnd, message, wparam, lparam});
  return 0;
}

class LoopWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    hwnd_ = create_window("test", "window", record_proc);
    set_loop_waiter(&waiter_);
  }
  void TearDown() override {
    set_loop_waiter(nullptr);
    destroy_window(hwnd_);
    post_quit_message(0);
    Msg msg;
    while (get_message(msg)) dispatch_message(msg);
  }
  SleepingWaiter waiter_;
  Hwnd hwnd_ = 0;
};

TEST_F(LoopWaiterTest, EachPostFromAnotherThreadEndsAWaitInTheToolkitsLoop) {
  constexpr int kPosts = 5;
  std::thread poster([this] {
    for (int i = 0; i < kPosts; ++i) {
      // Only once the loop sleeps in the waiter, so that the post has to wake it.
      while (waiter_.waits() <= i) std::this_thread::yield();
      post_message(hwnd_, kWmApp, static_cast<uintptr_t>(i), 0);
    }
    post_quit_message(0);
  });
  Msg msg;
  while (get_message(msg)) dispatch_message(msg);
  poster.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].wparam, static_cast<uintptr_t>(i));
  EXPECT_GE(waiter_.waits(), kPosts);
}

TEST_F(LoopWaiterTest, ATimerComesDueThroughTheToolkitsTimedWait) {
  constexpr uintptr_t kTimerId = 3;
  constexpr uint32_t kIntervalMs = 20;
  ASSERT_TRUE(set_timer(hwnd_, kTimerId, kIntervalMs));
  Msg msg;
  ASSERT_TRUE(get_message(msg));
  EXPECT_EQ(msg.message, kWmTimer);
  EXPECT_EQ(msg.wparam, kTimerId);
  EXPECT_GE(waiter_.timed_waits(), 1);
  kill_timer(hwnd_, kTimerId);
}

}  // namespace
}  // namespace platform
