#include "platform/ui/message_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/os/clock.h"
#include "platform/ui/loop_waiter.h"
#include "platform/ui/ui_backend.h"

namespace platform {

namespace {

struct Window {
  std::string class_name;
  std::string title;
  WndProc proc = nullptr;
};

// The windows of the process. Numbers are handed out once, so a handle kept by a thread after
// its window died can never reach a newer window.
class WindowRegistry {
 public:
  Hwnd add(std::string_view class_name, std::string_view title, WndProc proc) {
    std::lock_guard lock(mutex_);
    const Hwnd hwnd = next_++;
    windows_.emplace(hwnd, Window{std::string(class_name), std::string(title), proc});
    return hwnd;
  }

  bool remove(Hwnd hwnd) {
    std::lock_guard lock(mutex_);
    return windows_.erase(hwnd) != 0;
  }

  bool exists(Hwnd hwnd) {
    std::lock_guard lock(mutex_);
    return windows_.count(hwnd) != 0;
  }

  WndProc proc_of(Hwnd hwnd) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second.proc;
  }

 private:
  std::mutex mutex_;
  Hwnd next_ = 1;
  std::unordered_map<Hwnd, Window> windows_;
};

// Function-local statics: usable from other statics' constructors and never destroyed, so that a
// late thread posting during process exit finds them intact.
WindowRegistry& registry() {
  static auto* r = new WindowRegistry;
  return *r;
}

// A timer of a window. `due_ms` is program time (platform::clock()).
struct Timer {
  Hwnd hwnd = 0;
  uintptr_t id = 0;
  uint32_t interval_ms = 0;
  uint64_t due_ms = 0;
};

// The main thread's queue. Nothing is held while a procedure runs, so a procedure may post,
// create or destroy windows, or run a nested (modal) loop of its own.
class MessageQueue {
 public:
  void push(const Msg& msg) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(msg);
      ++changes_;
    }
    ready_.notify_all();
    wake_waiter();
  }

  void set_timer(Hwnd hwnd, uintptr_t id, uint32_t ms) {
    const uint32_t interval = std::max(ms, kTimerMinimumMs);
    {
      std::lock_guard lock(mutex_);
      const uint64_t due = clock().now_ms() + interval;
      auto it = find_timer(hwnd, id);
      if (it != timers_.end()) {
        it->interval_ms = interval;
        it->due_ms = due;
      } else {
        timers_.push_back(Timer{hwnd, id, interval, due});
      }
      ++changes_;
    }
    ready_.notify_all();
    wake_waiter();
  }

  bool kill_timer(Hwnd hwnd, uintptr_t id) {
    std::lock_guard lock(mutex_);
    auto it = find_timer(hwnd, id);
    if (it == timers_.end()) return false;
    timers_.erase(it);
    ++changes_;
    return true;
  }

  void kill_timers_of(Hwnd hwnd) {
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
    ++changes_;
  }

  // Posted messages first, in posting order; a due timer only when none waits (the earliest due
  // one; among equals the one set first).
  Msg pop() {
    std::unique_lock lock(mutex_);
    if (loop_thread_ == std::thread::id()) loop_thread_ = std::this_thread::get_id();
    for (;;) {
      if (!messages_.empty()) {
        Msg msg = messages_.front();
        messages_.pop_front();
        return msg;
      }
      LoopWaiter* waiter = waiter_.load();
      if (loop_thread_ != std::this_thread::get_id()) waiter = nullptr;
      if (timers_.empty()) {
        if (waiter != nullptr) {
          lock.unlock();
          waiter->wait(-1);
          lock.lock();
        } else {
          ready_.wait(lock);
        }
        continue;
      }
      auto next = std::min_element(timers_.begin(), timers_.end(),
                                   [](const Timer& a, const Timer& b) { return a.due_ms < b.due_ms; });
      const uint64_t now = clock().now_ms();
      if (next->due_ms <= now) {
        // A timer set for a window that was destroyed at the same moment: it ends here.
        if (!registry().exists(next->hwnd)) {
          timers_.erase(next);
          continue;
        }
        next->due_ms = now + next->interval_ms;
        return Msg{next->hwnd, kWmTimer, next->id, 0};
      }
      const auto left = static_cast<uint32_t>(std::min<uint64_t>(next->due_ms - now, UINT32_MAX));
      const uint64_t seen = changes_;
      const auto real = std::chrono::nanoseconds(clock().real_wait_ns(left));
      bool timed_out = false;
      if (waiter != nullptr) {
        // A post made between the unlock and the wait wakes the waiter all the same.
        lock.unlock();
        timed_out = waiter->wait(real.count());
        lock.lock();
      } else {
        timed_out = ready_.wait_for(lock, real) == std::cv_status::timeout;
      }
      // A virtual clock waits no real time: when nothing changed meanwhile, its time moves on to
      // the due time instead.
      if (timed_out && changes_ == seen) clock().expire_wait(left);
    }
  }

  void set_waiter(LoopWaiter* waiter) {
    waiter_.store(waiter);
    ready_.notify_all();
  }

  bool is_loop_thread() {
    std::lock_guard lock(mutex_);
    return loop_thread_ != std::thread::id() && loop_thread_ == std::this_thread::get_id();
  }

 private:
  std::vector<Timer>::iterator find_timer(Hwnd hwnd, uintptr_t id) {
    return std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Msg> messages_;
  std::vector<Timer> timers_;
  uint64_t changes_ = 0;  // counts every change, so a waiter can tell a wake-up from a time-out
  std::thread::id loop_thread_;
  std::atomic<LoopWaiter*> waiter_{nullptr};  // the desktop backend's, when it runs

  // Called without mutex_: the waiter's wake may take a lock of its own toolkit.
  void wake_waiter() {
    if (LoopWaiter* waiter = waiter_.load()) waiter->wake();
  }
};

MessageQueue& queue() {
  static auto* q = new MessageQueue;
  return *q;
}

}  // namespace

Hwnd create_window(std::string_view class_name, std::string_view title, WndProc proc) {
  if (proc == nullptr) return 0;
  return registry().add(class_name, title, proc);
}

// No WM_DESTROY is sent: the program posts its own before it tears the window down. Messages
// still queued for the window stay queued and are dropped by dispatch_message; its timers die.
bool destroy_window(Hwnd hwnd) {
  if (!registry().remove(hwnd)) return false;
  queue().kill_timers_of(hwnd);
  return true;
}

// The check and the enqueue are not one step: a window destroyed in between gets the message,
// which dispatch_message then drops, just as a message queued before the destruction.
bool post_message(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (hwnd == 0 || !registry().exists(hwnd)) return false;
  queue().push(Msg{hwnd, message, wparam, lparam});
  return true;
}

void post_thread_message(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  queue().push(Msg{0, message, wparam, lparam});
}

// Queued like any message, so everything posted before it is still delivered. A modal loop that
// takes it should post it again before it returns, so that the outer loop ends too.
void post_quit_message(int exit_code) {
  queue().push(Msg{0, kWmQuit, static_cast<uintptr_t>(static_cast<intptr_t>(exit_code)), 0});
}

LoopWaiter::~LoopWaiter() = default;

void set_loop_waiter(LoopWaiter* waiter) { queue().set_waiter(waiter); }

bool get_message(Msg& msg) {
  // The desktop, when there is one, comes up on the thread that takes the messages, before it
  // waits for the first one.
  ui::desktop_backend();
  msg = queue().pop();
  return msg.message != kWmQuit;
}

bool is_message_loop_thread() { return queue().is_loop_thread(); }

// A timer set between the existence check and its insertion for a window destroyed meanwhile is
// dropped by get_message when it comes due.
bool set_timer(Hwnd hwnd, uintptr_t id, uint32_t ms) {
  if (hwnd == 0 || !registry().exists(hwnd)) return false;
  queue().set_timer(hwnd, id, ms);
  return true;
}

bool kill_timer(Hwnd hwnd, uintptr_t id) { return queue().kill_timer(hwnd, id); }

intptr_t dispatch_message(const Msg& msg) {
  WndProc proc = registry().proc_of(msg.hwnd);
  if (proc == nullptr) return 0;
  return proc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

intptr_t def_window_proc(Hwnd, uint32_t, uintptr_t, intptr_t) { return 0; }

}  // namespace platform
