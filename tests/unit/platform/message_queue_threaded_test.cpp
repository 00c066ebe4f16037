#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/message_queue.h"

namespace platform {
namespace {

// What the procedures under test saw; only the thread running the loop touches it.
std::vector<Msg> seen;

intptr_t record_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  seen.push_back(Msg{hwnd, message, wparam, lparam});
  return 1;
}

// Runs the loop until WM_QUIT; returns the quit's exit code.
uintptr_t run_loop() {
  Msg msg;
  while (get_message(msg)) dispatch_message(msg);
  EXPECT_EQ(msg.message, kWmQuit);
  return msg.wparam;
}

class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    hwnd_ = create_window("test", "window", record_proc);
    ASSERT_NE(hwnd_, 0u);
  }
  void TearDown() override {
    destroy_window(hwnd_);
    // The queue is process-wide: leave nothing behind for the next test.
    post_quit_message(0);
    run_loop();
  }
  Hwnd hwnd_ = 0;
};

TEST_F(MessageQueueTest, PostsFromManyThreadsArriveInEachThreadsOrder) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 500;
  constexpr int kExitCode = 42;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(post_message(hwnd_, kWmApp, t, i));
    });
  }
  // The quit comes from yet another thread once every poster is done, while the loop below is
  // already taking messages (and so sleeps in get_message whenever it drains the queue).
  std::thread quitter([&posters] {
    for (auto& p : posters) p.join();
    post_quit_message(kExitCode);
  });
  EXPECT_EQ(run_loop(), static_cast<uintptr_t>(kExitCode));
  quitter.join();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<intptr_t> next(kThreads, 0);
  for (const Msg& m : seen) {
    ASSERT_EQ(m.hwnd, hwnd_);
    ASSERT_LT(m.wparam, static_cast<uintptr_t>(kThreads));
    EXPECT_EQ(m.lparam, next[m.wparam]++) << "thread " << m.wparam;
  }
}

TEST_F(MessageQueueTest, QuitIsDeliveredAfterEarlierMessagesOnly) {
  ASSERT_TRUE(post_message(hwnd_, kWmApp + 1, 0, 0));
  ASSERT_TRUE(post_message(hwnd_, kWmApp + 2, 0, 0));
  post_quit_message(-3);
  ASSERT_TRUE(post_message(hwnd_, kWmApp + 3, 0, 0));

  EXPECT_EQ(static_cast<intptr_t>(run_loop()), -3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, kWmApp + 1);
  EXPECT_EQ(seen[1].message, kWmApp + 2);

  // The message posted after the quit waits for the next loop.
  Msg msg;
  ASSERT_TRUE(get_message(msg));
  EXPECT_EQ(msg.message, kWmApp + 3);
}

TEST_F(MessageQueueTest, DestroyedWindowTakesNoMoreMessages) {
  ASSERT_TRUE(post_message(hwnd_, kWmApp, 1, 0));  // queued while the window lives
  ASSERT_TRUE(destroy_window(hwnd_));
  EXPECT_FALSE(destroy_window(hwnd_));
  EXPECT_FALSE(post_message(hwnd_, kWmApp, 2, 0));
  EXPECT_FALSE(post_message(0, kWmApp, 3, 0));

  Msg msg;
  ASSERT_TRUE(get_message(msg));
  EXPECT_EQ(msg.wparam, 1u);
  EXPECT_EQ(dispatch_message(msg), 0);  // the window is gone: its procedure is not called
  EXPECT_TRUE(seen.empty());

  // Numbers are never reused, so the old handle cannot reach a new window.
  const Hwnd newer = create_window("test", "newer", record_proc);
  EXPECT_GT(newer, hwnd_);
  EXPECT_FALSE(post_message(hwnd_, kWmApp, 4, 0));
  destroy_window(newer);
}

TEST_F(MessageQueueTest, WindowNeedsAProcedure) { EXPECT_EQ(create_window("test", "none", nullptr), 0u); }

TEST_F(MessageQueueTest, DispatchReturnsTheProceduresResult) {
  const Hwnd other = create_window("test", "other", [](Hwnd, uint32_t message, uintptr_t wparam, intptr_t) {
    return static_cast<intptr_t>(message + wparam);
  });
  ASSERT_TRUE(post_message(other, kWmCommand, 5, 0));
  Msg msg;
  ASSERT_TRUE(get_message(msg));
  EXPECT_EQ(dispatch_message(msg), static_cast<intptr_t>(kWmCommand + 5));
  EXPECT_EQ(def_window_proc(other, kWmPaint, 1, 2), 0);
  destroy_window(other);
}

// A procedure that runs a modal loop of its own until it sees kEndModal, as a dialog does.
constexpr uint32_t kStartModal = kWmApp + 10;
constexpr uint32_t kEndModal = kWmApp + 11;

intptr_t modal_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  seen.push_back(Msg{hwnd, message, wparam, lparam});
  if (message == kStartModal) {
    Msg msg;
    while (get_message(msg)) {
      if (msg.message == kEndModal) return 7;
      dispatch_message(msg);
    }
    post_quit_message(static_cast<int>(msg.wparam));  // hand the quit on to the outer loop
  }
  return 0;
}

TEST_F(MessageQueueTest, ProcedureCanRunANestedLoopThatPostsAndDestroys) {
  const Hwnd dialog = create_window("dialog", "modal", modal_proc);
  ASSERT_TRUE(post_message(dialog, kStartModal, 0, 0));
  // Posted from another thread while the nested loop waits, so it must not hold any lock.
  std::thread other([&] {
    ASSERT_TRUE(post_message(hwnd_, kWmApp, 1, 0));
    ASSERT_TRUE(post_message(dialog, kEndModal, 0, 0));
    ASSERT_TRUE(post_message(dialog, kStartModal, 0, 0));
    post_quit_message(9);
  });
  // The second modal loop takes the quit and hands it on.
  EXPECT_EQ(run_loop(), 9u);
  other.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, kStartModal);
  EXPECT_EQ(seen[1].hwnd, hwnd_);
  EXPECT_EQ(seen[2].message, kStartModal);
  // Destroying a window from inside its own procedure is allowed as well.
  const Hwnd self_destroying = create_window(
      "test", "self", [](Hwnd h, uint32_t, uintptr_t, intptr_t) { return static_cast<intptr_t>(destroy_window(h)); });
  ASSERT_TRUE(post_message(self_destroying, kWmClose, 0, 0));
  Msg msg;
  ASSERT_TRUE(get_message(msg));
  EXPECT_EQ(dispatch_message(msg), 1);
  EXPECT_FALSE(post_message(self_destroying, kWmClose, 0, 0));
  destroy_window(dialog);
}

}  // namespace
}  // namespace platform
