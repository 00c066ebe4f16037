#pragma once
// The UI control channel as the tests drive it: a client of its socket, readers of its "state"
// replies and of the trace, and a fixture that runs the channel with an event window that records
// what it is sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/message_queue.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_control.h"
#include "tests/support/temp_dir.h"

namespace platform::ui::control_testing {

using testing_support::read_file;
using testing_support::ScopedMachine;

constexpr int kReplyTimeoutMs = 5000;
constexpr auto kStatePoll = std::chrono::milliseconds(1);
constexpr int kStatePolls = 5000;

inline int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A test's end of the channel: one command, one reply line.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(connect_to(path)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  std::string send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<write failed>";
    std::string reply;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, kReplyTimeoutMs) != 1) return "<no reply>";
      char ch = 0;
      if (read(fd_, &ch, 1) != 1) return "<closed>";
      if (ch == '\n') return reply;
      reply += ch;
    }
  }

  // Polls "state" until `pred` holds for its JSON.
  bool wait_state(const std::function<bool(const std::string&)>& pred) {
    for (int i = 0; i < kStatePolls; ++i) {
      if (pred(send("state"))) return true;
      std::this_thread::sleep_for(kStatePoll);
    }
    return false;
  }

 private:
  int fd_;
};

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The open boxes, menus and dialogs in a "state" reply.
inline size_t open_boxes(const std::string& state) { return count_of(state, "\"buttons\":"); }
inline bool menu_open(const std::string& state) { return state.find("\"menus\":[]") == std::string::npos; }
inline bool dialog_open(const std::string& state) { return state.find("\"dialogs\":[]") == std::string::npos; }

inline std::vector<std::string> trace_events(const std::string& path) {
  std::vector<std::string> events;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const std::string key = "{\"event\":\"";
    events.push_back(line.substr(key.size(), line.find('"', key.size()) - key.size()));
  }
  return events;
}

// What the event window saw, and a hook the test may hang on it; main thread only.
inline std::vector<Msg> seen;
inline std::function<void(const Msg&)> on_message;

inline intptr_t record_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  const Msg msg{hwnd, message, wparam, lparam};
  seen.push_back(msg);
  if (on_message) on_message(msg);
  return 0;
}

// Discards everything queued up to a quit, and makes this thread the main thread.
inline void drain_queue() {
  post_quit_message(0);
  Msg msg;
  while (get_message(msg)) {
  }
}

class UiControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ZELTO_UI_TRACE")) saved_trace_ = v;
    trace_ = machine_.root() + "/ui.trace";
    setenv("ZELTO_UI_TRACE", trace_.c_str(), 1);
    socket_ = machine_.root() + "/ui.sock";
    ASSERT_TRUE(start_control_channel(socket_));
    seen.clear();
    on_message = nullptr;
    window_ = create_window("test", "events", record_proc);
    set_event_window(window_);
    drain_queue();
  }
  void TearDown() override {
    stop_control_channel();
    set_event_window(0);
    on_message = nullptr;
    destroy_window(window_);
    drain_queue();
    if (saved_trace_.empty()) unsetenv("ZELTO_UI_TRACE");
    else setenv("ZELTO_UI_TRACE", saved_trace_.c_str(), 1);
  }

  ScopedMachine machine_;
  std::string saved_trace_;
  std::string trace_;
  std::string socket_;
  Hwnd window_ = 0;
};

}  // namespace platform::ui::control_testing
