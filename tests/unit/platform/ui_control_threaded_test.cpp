// The UI control channel driven through its socket: OS events, box answers with the nested loop of
// the main thread, menu picks, modal dialogs, WM_QUIT inside nested loops, and the socket file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/message_queue.h"
#include "platform/ui/modal_dialog.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_control.h"
#include "tests/support/temp_dir.h"

namespace platform::ui {
namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScopedMachine;
using testing_support::write_file;

constexpr int kReplyTimeoutMs = 5000;
constexpr auto kStatePoll = std::chrono::milliseconds(1);
constexpr int kStatePolls = 5000;

int connect_to(const std::string& path) {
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

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The open boxes, menus and dialogs in a "state" reply.
size_t open_boxes(const std::string& state) { return count_of(state, "\"buttons\":"); }
bool menu_open(const std::string& state) { return state.find("\"menus\":[]") == std::string::npos; }
bool dialog_open(const std::string& state) { return state.find("\"dialogs\":[]") == std::string::npos; }

std::vector<std::string> trace_events(const std::string& path) {
  std::vector<std::string> events;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const std::string key = "{\"event\":\"";
    events.push_back(line.substr(key.size(), line.find('"', key.size()) - key.size()));
  }
  return events;
}

// What the event window saw, and a hook the test may hang on it; main thread only.
std::vector<Msg> seen;
std::function<void(const Msg&)> on_message;

intptr_t record_proc(Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  const Msg msg{hwnd, message, wparam, lparam};
  seen.push_back(msg);
  if (on_message) on_message(msg);
  return 0;
}

// Discards everything queued up to a quit, and makes this thread the main thread.
void drain_queue() {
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

TEST_F(UiControlTest, OsEventsArriveAtTheEventWindowAsTheirMessages) {
  struct Case {
    const char* command;
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
  };
  const Case cases[] = {
      {"lock", kWmWtsSessionChange, 7, 0},
      {"unlock", kWmWtsSessionChange, 8, 0},
      {"suspend", kWmPowerBroadcast, 4, 0},
      {"resume", kWmPowerBroadcast, 18, 0},
      {"power 10", kWmPowerBroadcast, 10, 0},
      {"power 0x0B", kWmPowerBroadcast, 11, 0},
      {"queryendsession", kWmQueryEndSession, 0, 0},
      {"endsession", kWmEndSession, 1, 0},
      {"close", kWmClose, 0, 0},
      {"taskbarcreated", register_window_message("TaskbarCreated"), 0, 0},
      {"settingchange", kWmWinIniChange, 0, 0},
      {"post 0x8013 2 -1", 0x8013, 2, -1},
      {"post 32773 0x10 0x20", 0x8005, 16, 32},
      // The ends of the 64-bit range: a wparam is a word (a minus gives its two's complement), an
      // lparam a signed number.
      {"power -9223372036854775808", kWmPowerBroadcast, uintptr_t{1} << 63, 0},
      {"post 0x8013 0xFFFFFFFFFFFFFFFF -9223372036854775808", 0x8013, UINTPTR_MAX, INTPTR_MIN},
      {"post 4294967295 -1 9223372036854775807", UINT32_MAX, UINTPTR_MAX, INTPTR_MAX},
  };
  Client client(socket_);
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(client.send(c.command), "ok");
    Msg msg;
    ASSERT_TRUE(get_message(msg));
    EXPECT_EQ(msg.hwnd, window_);
    EXPECT_EQ(msg.message, c.message);
    EXPECT_EQ(msg.wparam, c.wparam);
    EXPECT_EQ(msg.lparam, c.lparam);
  }
  // The command and what it posted are in the trace.
  EXPECT_NE(read_file(trace_).find(R"({"event":"control","command":"lock","reply":"ok","window":")" +
                                   std::to_string(window_) + R"(","message":"689","wparam":"7","lparam":"0"})"),
            std::string::npos);
}

TEST_F(UiControlTest, TrayClicksGoToTheIconsWindowWithItsCallback) {
  TrayIcon icon;
  icon.window = window_;
  icon.id = 3;
  icon.callback_message = kWmApp;
  ASSERT_TRUE(tray_add(icon));
  Client client(socket_);
  EXPECT_EQ(client.send("rightclick"), "ok");
  icon.callback_message = kWmApp + 1;
  ASSERT_TRUE(tray_modify(icon));
  EXPECT_EQ(client.send("leftclick"), "ok");
  Msg right;
  Msg left;
  ASSERT_TRUE(get_message(right));
  ASSERT_TRUE(get_message(left));
  EXPECT_EQ(right.hwnd, window_);
  EXPECT_EQ(right.message, kWmApp);
  EXPECT_EQ(right.wparam, 3u);
  EXPECT_EQ(right.lparam, 0x0204);
  EXPECT_EQ(left.message, kWmApp + 1);
  EXPECT_EQ(left.lparam, 0x0201);

  tray_delete(window_, 4);  // another icon: this one stays
  EXPECT_EQ(client.send("rightclick"), "ok");
  tray_delete(window_, 3);
  EXPECT_EQ(client.send("rightclick"), "error no tray icon");
}

TEST_F(UiControlTest, MalformedOrUnfitCommandsAreRefused) {
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"", "error empty command"},
      {"fly", "error unknown command"},
      {"lock now", "error unknown command"},
      {"power", "error unknown command"},
      {"power x", "error power takes a number"},
      {"post 1 2", "error post takes MSG WPARAM LPARAM"},
      {"post 1 2 0xZZ", "error post takes MSG WPARAM LPARAM"},
      // Numbers beyond what their field holds are refused, never wrapped into another value.
      {"power -18446744073709551615", "error power takes a number"},
      {"power -9223372036854775809", "error power takes a number"},
      {"power 18446744073709551616", "error power takes a number"},
      {"post 4294967297 0 0", "error post takes MSG WPARAM LPARAM"},
      {"post -1 0 0", "error post takes MSG WPARAM LPARAM"},
      {"post 1 0 9223372036854775808", "error post takes MSG WPARAM LPARAM"},
      {"post 1 0 -9223372036854775809", "error post takes MSG WPARAM LPARAM"},
      {"dialog press 4294967297", "error dialog needs a control id"},
      {"dialog press -2147483649", "error dialog needs a control id"},
      {"answer maybe", "error answer takes yes, no or ok"},
      {"answer yes", "error no box"},
      {"pick 3", "error no menu"},
      {"dismiss", "error no menu"},
      {"dialog press 1", "error no dialog"},
      {"dialog press", "error dialog needs a control id"},
      {"dialog check 1 2", "error check takes 0 or 1"},
      {"dialog wave 1", "error unknown dialog input"},
  };
  Client client(socket_);
  for (const Case& c : cases) EXPECT_EQ(client.send(c.command), c.reply) << c.command;
  EXPECT_EQ(client.send("state"), "ok {\"boxes\":[],\"menus\":[],\"dialogs\":[],\"event_window\":\"" +
                                      std::to_string(window_) + "\"}");
  set_event_window(0);
  EXPECT_EQ(client.send("lock"), "error no event window");
  set_event_window(window_ + 1000);
  EXPECT_EQ(client.send("close"), "error window gone");
  EXPECT_NE(read_file(trace_).find(R"({"event":"control","command":"fly","reply":"error unknown command"})"),
            std::string::npos);
}

TEST_F(UiControlTest, SocketIsPrivateAndAStaleOneIsReplaced) {
  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(start_control_channel(machine_.root() + "/second.sock")) << "one channel at a time";
  stop_control_channel();
  EXPECT_FALSE(file_exists(socket_));

  // A socket left by a process that died is replaced.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(stale, 1), 0);
  EXPECT_FALSE(start_control_channel(socket_)) << "a socket somebody serves is left alone";
  close(stale);
  ASSERT_TRUE(start_control_channel(socket_));
  Client client(socket_);
  EXPECT_EQ(client.send("lock"), "ok");
  stop_control_channel();

  // Anything but a socket is left alone.
  write_file(socket_, "mine");
  EXPECT_FALSE(start_control_channel(socket_));
  EXPECT_EQ(read_file(socket_), "mine");
}

TEST_F(UiControlTest, BoxOnTheMainThreadRunsTheLoopAndBoxesAreAnsweredOldestFirst) {
  constexpr uint32_t kOpenInner = kWmApp + 1;
  std::vector<std::string> returned;  // main thread only
  int inner = 0;
  on_message = [&](const Msg& msg) {
    if (msg.message != kOpenInner) return;
    inner = message_box("Inner", "Norvex", Icon::Information, Buttons::Ok);
    returned.push_back("inner");
  };
  std::thread user([this] {
    Client client(socket_);
    ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 1; }));
    // Dispatched by the box's own loop: the inner box opens while the outer one waits.
    ASSERT_TRUE(post_message(window_, kOpenInner, 0, 0));
    ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 2; }));
    EXPECT_EQ(client.send("answer ok"), "error box takes yes or no") << "the oldest is the question";
    EXPECT_EQ(client.send("answer yes"), "ok");
    ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 1; }));
    EXPECT_EQ(client.send("answer no"), "error box takes ok");
    EXPECT_EQ(client.send("answer ok"), "ok");
  });
  const int outer = message_box("Exit?", "Norvex", Icon::Warning, Buttons::YesNo);
  returned.push_back("outer");
  user.join();

  EXPECT_EQ(outer, kIdYes);
  EXPECT_EQ(inner, kIdOk);
  EXPECT_EQ(returned, (std::vector<std::string>{"inner", "outer"})) << "the inner loop returns first";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, kOpenInner);
  const std::string trace = read_file(trace_);
  EXPECT_NE(trace.find(R"({"event":"box","id":")"), std::string::npos);
  EXPECT_NE(trace.find(R"(","icon":"warning","buttons":"yesno","caption":"Norvex","text":"Exit?"})"),
            std::string::npos);
  std::vector<std::string> boxes;
  for (const std::string& e : trace_events(trace_)) {
    if (e != "control") boxes.push_back(e);
  }
  EXPECT_EQ(boxes, (std::vector<std::string>{"box", "box", "box_close", "box_close"}));
}

TEST_F(UiControlTest, BoxOnAnotherThreadBlocksUntilAnsweredOrTheChannelStops) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "channel stops" : "answered");
    std::atomic<int> result{-1};
    std::thread asker([&] { result = message_box("Sure?", "Norvex", Icon::Question, Buttons::YesNo); });
    {
      Client client(socket_);
      ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 1; }));
      EXPECT_EQ(result.load(), -1);
      if (!stop) {
        EXPECT_EQ(client.send("answer no"), "ok");
      }
    }
    if (stop) stop_control_channel();
    asker.join();
    EXPECT_EQ(result.load(), kIdNo);
  }
  // Without the channel boxes answer at once again.
  EXPECT_EQ(message_box("Sure?", "Norvex", Icon::Question, Buttons::YesNo), kIdNo);
}

TEST_F(UiControlTest, QuitTakenInsideANestedLoopIsPostedAgain) {
  struct ModalEnds : ModalDialog {
    void on_event(const DialogEvent&) override {}
    bool ended() const override { return false; }
    int end_code() const override { return 1; }
    std::string describe() const override { return "{}"; }
  };
  struct Case {
    const char* name;
    std::function<int()> run;
    std::function<bool(const std::string&)> is_open;
    int expected;
  };
  const Case cases[] = {
      {"yes/no box", [] { return message_box("q", "c", Icon::Question, Buttons::YesNo); },
       [](const std::string& s) { return open_boxes(s) == 1; }, kIdNo},
      {"ok box", [] { return message_box("i", "c", Icon::Information, Buttons::Ok); },
       [](const std::string& s) { return open_boxes(s) == 1; }, kIdOk},
      {"menu",
       [this] { return static_cast<int>(track_popup_menu(window_, {MenuItem::command(11, "On")})); },
       menu_open, 0},
      {"dialog",
       [] {
         ModalEnds dialog;
         return run_modal_dialog("Endless", dialog);
       },
       dialog_open, kDialogCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread user([&] {
      Client client(socket_);
      ASSERT_TRUE(client.wait_state(c.is_open));
      post_quit_message(7);
    });
    EXPECT_EQ(c.run(), c.expected);
    user.join();
    Msg msg;
    EXPECT_FALSE(get_message(msg)) << "the quit waits for the outer loop";
    EXPECT_EQ(msg.wparam, 7u);
  }
}

std::vector<MenuItem> sample_menu() {
  MenuItem off = MenuItem::command(12, "Off");
  off.disabled = true;
  return {MenuItem::command(11, "On"), off, MenuItem::command(14, "Tick"), MenuItem::separator(),
          MenuItem::submenu("Sub", {MenuItem::command(21, "Deep")})};
}

TEST_F(UiControlTest, MenuWaitsForAPickByIdOrTextOrADismiss) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> commands;  // command, reply
    uint32_t chosen;
  };
  const Case cases[] = {
      {{{"pick 11", "ok 11"}}, 11},
      {{{"pick Deep", "ok 21"}}, 21},
      {{{"pick Off", "error item cannot be chosen"},
        {"pick 12", "error item cannot be chosen"},
        {"pick Sub", "error item cannot be chosen"},
        {"pick Nothing", "error no such item"},
        {"pick 0x0E", "ok 14"}},
       14},
      {{{"dismiss", "ok"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.front().first);
    std::thread user([&] {
      Client client(socket_);
      ASSERT_TRUE(client.wait_state(menu_open));
      for (const auto& [command, reply] : c.commands) EXPECT_EQ(client.send(command), reply) << command;
    });
    EXPECT_EQ(track_popup_menu(window_, sample_menu()), c.chosen);
    user.join();
  }
  const std::vector<std::string> events = trace_events(trace_);
  EXPECT_EQ(std::count(events.begin(), events.end(), "menu_open"), 4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "menu"), 4);
  EXPECT_NE(read_file(trace_).find(R"("chosen":"21"})"), std::string::npos);

  // A chooser that is set still decides at once.
  set_menu_chooser([](const std::vector<MenuItem>&) { return 11u; });
  EXPECT_EQ(track_popup_menu(window_, sample_menu()), 11u);
  set_menu_chooser(nullptr);
}

// A small form: texts and check boxes by control id; button 1 ends it with 1, a close with its code.
class Form : public ModalDialog {
 public:
  void on_event(const DialogEvent& event) override {
    events.push_back(event.kind);
    switch (event.kind) {
      case DialogEvent::Kind::Text: texts[event.control] = event.text; break;
      case DialogEvent::Kind::Check: checks[event.control] = event.checked; break;
      case DialogEvent::Kind::Press:
        if (event.control == 1) end(1);
        break;
      case DialogEvent::Kind::Closed: end(static_cast<int>(event.code)); break;
    }
  }
  bool ended() const override { return ended_; }
  int end_code() const override { return code_; }
  std::string describe() const override {
    std::string out = "{";
    for (const auto& [id, text] : texts) out += (out.size() > 1 ? "," : "") + json_string(std::to_string(id)) + ":" + json_string(text);
    for (const auto& [id, on] : checks) out += (out.size() > 1 ? "," : "") + json_string(std::to_string(id)) + ":" + (on ? "true" : "false");
    return out + "}";
  }

  std::map<int, std::string> texts;
  std::map<int, bool> checks;
  std::vector<DialogEvent::Kind> events;

 private:
  void end(int code) {
    ended_ = true;
    code_ = code;
  }
  bool ended_ = false;
  int code_ = 0;
};

TEST_F(UiControlTest, ModalDialogTakesInputOnTheMainThreadUntilPressed) {
  std::atomic<Hwnd> hwnd{0};
  std::thread user([&] {
    Client client(socket_);
    ASSERT_TRUE(client.wait_state(dialog_open));
    EXPECT_NE(hwnd.load(), 0u);
    EXPECT_EQ(client.send("dialog text 10 12 34  56"), "ok");
    EXPECT_EQ(client.send("dialog check 11 1"), "ok");
    EXPECT_EQ(client.send("dialog press 5"), "ok") << "a button that does not end the form";
    ASSERT_TRUE(post_message(window_, kWmApp + 5, 0, 0));  // the dialog's loop serves the window too
    ASSERT_TRUE(client.wait_state([](const std::string& s) {
      return s.find(R"("fields":{"10":"12 34  56","11":true})") != std::string::npos;
    }));
    EXPECT_EQ(client.send("dialog press 1"), "ok");
  });
  Form form;
  EXPECT_EQ(run_modal_dialog("PairCode", form, &hwnd), 1);
  user.join();
  EXPECT_EQ(hwnd.load(), 0u);
  EXPECT_EQ(form.texts[10], "12 34  56") << "the text is the rest of the line, blanks kept";
  EXPECT_TRUE(form.checks[11]);
  EXPECT_EQ(form.events, (std::vector<DialogEvent::Kind>{DialogEvent::Kind::Text, DialogEvent::Kind::Check,
                                                          DialogEvent::Kind::Press, DialogEvent::Kind::Press}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, kWmApp + 5);
  const std::vector<std::string> events = trace_events(trace_);
  std::vector<std::string> dialog_events;
  for (const std::string& e : events) {
    if (e.rfind("dialog", 0) == 0) dialog_events.push_back(e);
  }
  EXPECT_EQ(dialog_events, (std::vector<std::string>{"dialog_open", "dialog", "dialog", "dialog", "dialog", "dialog_close"}));
  const std::string trace = read_file(trace_);
  EXPECT_NE(trace.find(R"("name":"PairCode","window":")"), std::string::npos);
  EXPECT_NE(trace.find(R"(,"fields":{}})"), std::string::npos) << "opened empty";
  EXPECT_NE(trace.find(R"(,"code":"1"})"), std::string::npos);
}

TEST_F(UiControlTest, ModalDialogIsClosedByAPostedDestroyWithItsCode) {
  std::atomic<Hwnd> hwnd{0};
  std::thread closer([&] {
    Client client(socket_);
    ASSERT_TRUE(client.wait_state(dialog_open));
    ASSERT_TRUE(post_message(hwnd.load(), kWmDestroy, 3, 0));
  });
  Form form;
  EXPECT_EQ(run_modal_dialog("IPPairing", form, &hwnd), 3);
  closer.join();
  EXPECT_EQ(form.events, std::vector<DialogEvent::Kind>{DialogEvent::Kind::Closed});
  Client client(socket_);
  EXPECT_EQ(client.send("dialog press 1"), "error no dialog");
}

TEST_F(UiControlTest, WithoutTheChannelADialogIsCancelledAtOnce) {
  stop_control_channel();
  Form form;
  std::atomic<Hwnd> hwnd{0};
  EXPECT_EQ(run_modal_dialog("About", form, &hwnd), kDialogCancelled);
  EXPECT_TRUE(form.events.empty());
  EXPECT_EQ(hwnd.load(), 0u);
  EXPECT_EQ(trace_events(trace_), (std::vector<std::string>{"dialog_open", "dialog_close"}));
}

}  // namespace
}  // namespace platform::ui
