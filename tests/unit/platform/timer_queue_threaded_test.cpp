// Window timers on the message queue: WM_TIMER made lazily by get_message, re-arming, killing from
// any thread, and timers dying with their window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/ui/message_queue.h"

namespace platform {
namespace {

constexpr uint32_t kSentinel = kWmApp + 77;

intptr_t ignore_proc(Hwnd, uint32_t, uintptr_t, intptr_t) { return 0; }

class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(&clock_);
    hwnd_ = create_window("test", "timers", ignore_proc);
    ASSERT_NE(hwnd_, 0u);
  }
  void TearDown() override {
    destroy_window(hwnd_);
    // The queue is process-wide: leave nothing behind for the next test.
    post_quit_message(0);
    Msg msg;
    while (get_message(msg)) {
    }
    set_clock(nullptr);
  }
  static Msg next() {
    Msg msg;
    EXPECT_TRUE(get_message(msg));
    return msg;
  }
  // The id and the program time of the next message, which must be a WM_TIMER of the window.
  std::pair<uintptr_t, uint64_t> next_timer() {
    const Msg msg = next();
    EXPECT_EQ(msg.message, kWmTimer);
    EXPECT_EQ(msg.hwnd, hwnd_);
    EXPECT_EQ(msg.lparam, 0);
    return {msg.wparam, tick_ms()};
  }

  ManualClock clock_{1000};
  Hwnd hwnd_ = 0;
};

TEST_F(TimerQueueTest, FiresEveryIntervalUntilKilled) {
  ASSERT_TRUE(set_timer(hwnd_, 7, 100));
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(next_timer(), std::make_pair(uintptr_t{7}, 1000 + 100 * i));
  EXPECT_TRUE(kill_timer(hwnd_, 7));
  EXPECT_FALSE(kill_timer(hwnd_, 7));
  // With the timer alive, the virtual clock would run on to its due time and the loop would take
  // its WM_TIMER before the message that is not yet posted.
  std::thread poster([this] { post_message(hwnd_, kSentinel, 0, 0); });
  EXPECT_EQ(next().message, kSentinel);
  poster.join();
}

TEST_F(TimerQueueTest, PostedMessagesComeFirstAndALateTimerFiresOnce) {
  ASSERT_TRUE(set_timer(hwnd_, 1, 100));
  clock_.advance(1000);  // ten intervals overdue
  ASSERT_TRUE(post_message(hwnd_, kWmApp + 1, 0, 0));
  ASSERT_TRUE(post_message(hwnd_, kWmApp + 2, 0, 0));
  EXPECT_EQ(next().message, kWmApp + 1);
  EXPECT_EQ(next().message, kWmApp + 2);
  EXPECT_EQ(next_timer(), std::make_pair(uintptr_t{1}, uint64_t{2000}));
  EXPECT_EQ(next_timer(), std::make_pair(uintptr_t{1}, uint64_t{2100})) << "missed intervals do not pile up";
}

TEST_F(TimerQueueTest, SettingAnIdAgainRearmsItAndTimersInterleaveByDueTime) {
  ASSERT_TRUE(set_timer(hwnd_, 1, 100));
  clock_.advance(60);
  ASSERT_TRUE(set_timer(hwnd_, 1, 100));  // now due at 1160, not 1100
  ASSERT_TRUE(set_timer(hwnd_, 2, 250));  // due at 1310
  ASSERT_TRUE(set_timer(hwnd_, 3, 0));    // raised to the minimum: due at 1070
  const std::vector<std::pair<uintptr_t, uint64_t>> expected = {{3, 1070}, {1, 1160}, {1, 1260}, {2, 1310}, {1, 1360}};
  std::vector<std::pair<uintptr_t, uint64_t>> fired;
  fired.push_back(next_timer());
  ASSERT_TRUE(kill_timer(hwnd_, 3));  // else it would fire every 10 ms
  while (fired.size() < expected.size()) fired.push_back(next_timer());
  EXPECT_EQ(fired, expected);
}

TEST_F(TimerQueueTest, TimersNeedALiveWindowAndDieWithIt) {
  EXPECT_FALSE(set_timer(0, 1, 100));
  const Hwnd other = create_window("test", "other", ignore_proc);
  ASSERT_TRUE(set_timer(other, 1, 50));
  ASSERT_TRUE(destroy_window(other));
  EXPECT_FALSE(kill_timer(other, 1)) << "destroying the window killed its timer";
  EXPECT_FALSE(set_timer(other, 1, 50));
  // The same id on another window is another timer.
  ASSERT_TRUE(set_timer(hwnd_, 1, 500));
  EXPECT_EQ(next_timer(), std::make_pair(uintptr_t{1}, uint64_t{1500}));
}

// Real time from here: the loop must sleep in get_message while other threads arm and kill.
class TimerQueueRealTimeTest : public TimerQueueTest {
 protected:
  void SetUp() override {
    TimerQueueTest::SetUp();
    set_clock(&real_);  // unscaled whatever ZELTO_TIME_SCALE says
  }
  ScaledClock real_{1.0};
};

TEST_F(TimerQueueRealTimeTest, OtherThreadsArmAndKillWhileTheLoopSleeps) {
  constexpr uint32_t kFar = 60000;
  constexpr uint32_t kShort = 10;
  constexpr auto kPause = std::chrono::milliseconds(20);
  ASSERT_TRUE(set_timer(hwnd_, 5, kFar));
  // The loop sleeps towards the far due time; the new, nearer timer must wake it, and the killed
  // one must never fire.
  std::thread armer([this, kPause] {
    std::this_thread::sleep_for(kPause);
    kill_timer(hwnd_, 5);
    set_timer(hwnd_, 6, kShort);
  });
  Msg msg = next();
  armer.join();
  EXPECT_EQ(msg.message, kWmTimer);
  EXPECT_EQ(msg.wparam, 6u);
  EXPECT_EQ(next().wparam, 6u) << "it repeats";

  std::thread killer([this] { EXPECT_TRUE(kill_timer(hwnd_, 6)); });
  killer.join();
  // Several intervals pass before anything is posted: a live timer would be taken first.
  std::thread poster([this, kPause] {
    std::this_thread::sleep_for(kPause);
    post_message(hwnd_, kSentinel, 0, 0);
  });
  EXPECT_EQ(next().message, kSentinel);
  poster.join();
}

}  // namespace
}  // namespace platform
