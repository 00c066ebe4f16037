#include "platform/message_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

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

// The main thread's queue. Nothing is held while a procedure runs, so a procedure may post,
// create or destroy windows, or run a nested (modal) loop of its own.
class MessageQueue {
 public:
  void push(const Msg& msg) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(msg);
    }
    ready_.notify_one();
  }

  Msg pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty(); });
    Msg msg = messages_.front();
    messages_.pop_front();
    return msg;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Msg> messages_;
};

// Function-local statics: usable from other statics' constructors and never destroyed, so that a
// late thread posting during process exit finds them intact.
WindowRegistry& registry() {
  static auto* r = new WindowRegistry;
  return *r;
}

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
// still queued for the window stay queued and are dropped by dispatch_message.
bool destroy_window(Hwnd hwnd) { return registry().remove(hwnd); }

// The check and the enqueue are not one step: a window destroyed in between gets the message,
// which dispatch_message then drops, just as a message queued before the destruction.
bool post_message(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (hwnd == 0 || !registry().exists(hwnd)) return false;
  queue().push(Msg{hwnd, message, wparam, lparam});
  return true;
}

// Queued like any message, so everything posted before it is still delivered. A modal loop that
// takes it should post it again before it returns, so that the outer loop ends too.
void post_quit_message(int exit_code) {
  queue().push(Msg{0, kWmQuit, static_cast<uintptr_t>(static_cast<intptr_t>(exit_code)), 0});
}

bool get_message(Msg& msg) {
  msg = queue().pop();
  return msg.message != kWmQuit;
}

intptr_t dispatch_message(const Msg& msg) {
  WndProc proc = registry().proc_of(msg.hwnd);
  if (proc == nullptr) return 0;
  return proc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

intptr_t def_window_proc(Hwnd, uint32_t, uintptr_t, intptr_t) { return 0; }

}  // namespace platform
