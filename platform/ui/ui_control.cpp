#include "platform/ui/ui_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::ui {

namespace {

// The operating system's numbers for the events the channel plays.
constexpr uintptr_t kWtsSessionLock = 7;
constexpr uintptr_t kWtsSessionUnlock = 8;
constexpr uintptr_t kPbtApmSuspend = 4;
constexpr uintptr_t kPbtApmResumeAutomatic = 18;
constexpr uintptr_t kEndSessionEnding = 1;  // WM_ENDSESSION's wparam: the session does end
constexpr intptr_t kWmLButtonDown = 0x0201;
constexpr intptr_t kWmRButtonDown = 0x0204;

constexpr mode_t kSocketMode = 0600;
constexpr int kListenBacklog = 8;
constexpr size_t kMaxClients = 16;
constexpr size_t kMaxLineBytes = 64 * 1024;  // a longer line ends the connection
constexpr size_t kReadChunk = 4096;

// A number of the channel: decimal with an optional minus, or 0x hexadecimal. The magnitude is
// kept apart from the sign so that no value is negated or narrowed before its range is checked.
struct Number {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<Number> parse_number(std::string_view text) {
  Number n;
  if (!text.empty() && text.front() == '-') {
    n.negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n.magnitude, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The magnitude of the most negative 64-bit number.
constexpr uint64_t kInt64MinMagnitude = uint64_t{1} << 63;

// A signed number within [min, max]; anything outside is refused, never wrapped.
bool parse_signed(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  const std::optional<Number> n = parse_number(text);
  if (!n) return false;
  int64_t value = 0;
  if (n->negative) {
    if (n->magnitude > kInt64MinMagnitude) return false;
    // Negated as an unsigned word: the magnitude of INT64_MIN has no positive int64 form.
    value = static_cast<int64_t>(uint64_t{0} - n->magnitude);
  } else {
    if (n->magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(n->magnitude);
  }
  if (value < min || value > max) return false;
  out = value;
  return true;
}

static_assert(sizeof(uintptr_t) == sizeof(uint64_t), "a wparam is a 64-bit word");

// A 64-bit word (a message's wparam): 0 to 2^64-1, or a negative number down to INT64_MIN taken as
// its two's complement, as a caller writes WPARAM(-1).
bool parse_word(std::string_view text, uint64_t& out) {
  const std::optional<Number> n = parse_number(text);
  if (!n) return false;
  if (n->negative && n->magnitude > kInt64MinMagnitude) return false;
  out = n->negative ? uint64_t{0} - n->magnitude : n->magnitude;
  return true;
}

// ---- What waits for the channel ----

struct Waiter {
  enum class Kind { Box, Menu };
  int id = 0;
  Kind kind = Kind::Box;
  bool yes_no = false;
  std::vector<MenuItem> items;
  std::string members;      // for "state"
  bool on_loop_thread = false;  // its waiter runs a nested loop, which a posted message wakes
  std::optional<int> answer;
};

int default_answer(const Waiter& w) {
  if (w.kind == Waiter::Kind::Menu) return 0;
  return w.yes_no ? kIdNo : kIdOk;
}

struct OpenDialog {
  int id = 0;
  std::string name;
  Hwnd window = 0;
  std::string fields;
  std::map<uintptr_t, DialogEvent> pending;  // by sequence number
  bool abandoned = false;
};

struct TrayTarget {
  Hwnd window = 0;
  uint32_t id = 0;
  uint32_t callback_message = 0;
};

// Everything the channel and the waiting UI calls share. Nothing here is held while a message is
// posted or a procedure runs.
class UiState {
 public:
  bool running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  void set_running() {
    std::lock_guard lock(mutex_);
    running_ = true;
  }

  int open(Waiter w) {
    w.on_loop_thread = is_message_loop_thread();
    std::lock_guard lock(mutex_);
    w.id = next_id_++;
    if (!running_) w.answer = default_answer(w);
    waiters_.push_back(std::move(w));
    return waiters_.back().id;
  }

  int wait_answer(int id, int if_quit) {
    if (is_message_loop_thread()) {
      for (;;) {
        if (auto answer = take_answer(id, if_quit)) return *answer;
        Msg msg;
        if (!get_message(msg)) {
          post_quit_message(static_cast<int>(msg.wparam));
          forget(id);
          return if_quit;
        }
        dispatch_message(msg);
      }
    }
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] {
      auto it = find(id);
      return it == waiters_.end() || it->answer.has_value();
    });
    auto it = find(id);
    const int result = it == waiters_.end() ? if_quit : *it->answer;
    if (it != waiters_.end()) waiters_.erase(it);
    return result;
  }

  // "answer": the oldest unanswered box.
  std::string answer_box(std::string_view word) {
    int value = 0;
    if (word == "yes") value = kIdYes;
    else if (word == "no") value = kIdNo;
    else if (word == "ok") value = kIdOk;
    else return "error answer takes yes, no or ok";
    std::unique_lock lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [](const Waiter& w) { return w.kind == Waiter::Kind::Box && !w.answer; });
    if (it == waiters_.end()) return "error no box";
    if (it->yes_no && value == kIdOk) return "error box takes yes or no";
    if (!it->yes_no && value != kIdOk) return "error box takes ok";
    return settle(lock, *it, value, "ok");
  }

  std::string pick(std::string_view arg) {
    std::unique_lock lock(mutex_);
    Waiter* menu = newest_menu();
    if (menu == nullptr) return "error no menu";
    int64_t number = 0;
    const MenuItem* item = nullptr;
    if (parse_signed(arg, 0, UINT32_MAX, number)) {
      item = find_item(menu->items, [&](const MenuItem& i) {
        return i.kind == MenuItem::Kind::Command && static_cast<int64_t>(i.id) == number;
      });
    }
    if (item == nullptr) item = find_item(menu->items, [&](const MenuItem& i) {
      return i.kind != MenuItem::Kind::Separator && i.text == arg;
    });
    if (item == nullptr) return "error no such item";
    if (item->kind != MenuItem::Kind::Command || !can_choose(menu->items, item->id)) {
      return "error item cannot be chosen";
    }
    const uint32_t id = item->id;
    return settle(lock, *menu, static_cast<int>(id), "ok " + std::to_string(id));
  }

  std::string dismiss() {
    std::unique_lock lock(mutex_);
    Waiter* menu = newest_menu();
    if (menu == nullptr) return "error no menu";
    return settle(lock, *menu, 0, "ok");
  }

  int open_dialog(std::string name, Hwnd window, std::string fields) {
    std::lock_guard lock(mutex_);
    OpenDialog d;
    d.id = next_id_++;
    d.name = std::move(name);
    d.window = window;
    d.fields = std::move(fields);
    d.abandoned = !running_;
    dialogs_.push_back(std::move(d));
    return dialogs_.back().id;
  }

  // Queues input for the innermost dialog and posts its sequence number to the dialog's window.
  std::string dialog_input(DialogEvent event) {
    Hwnd window = 0;
    uintptr_t seq = 0;
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(dialogs_.rbegin(), dialogs_.rend(), [](const OpenDialog& d) { return !d.abandoned; });
      if (it == dialogs_.rend()) return "error no dialog";
      seq = next_seq_++;
      it->pending.emplace(seq, std::move(event));
      window = it->window;
      id = it->id;
    }
    if (post_message(window, backend::kDialogInput, seq, 0)) return "ok";
    take_dialog_event(id, seq);
    return "error no dialog";
  }

  std::optional<DialogEvent> take_dialog_event(int id, uintptr_t seq) {
    std::lock_guard lock(mutex_);
    OpenDialog* d = dialog(id);
    if (d == nullptr) return std::nullopt;
    auto it = d->pending.find(seq);
    if (it == d->pending.end()) return std::nullopt;
    DialogEvent event = std::move(it->second);
    d->pending.erase(it);
    return event;
  }

  void update_dialog_fields(int id, std::string fields) {
    std::lock_guard lock(mutex_);
    if (OpenDialog* d = dialog(id)) d->fields = std::move(fields);
  }

  bool dialog_abandoned(int id) {
    std::lock_guard lock(mutex_);
    OpenDialog* d = dialog(id);
    return d == nullptr || d->abandoned;
  }

  void close_dialog(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(dialogs_, [id](const OpenDialog& d) { return d.id == id; });
  }

  // The channel is gone: every waiter takes its default, every dialog is abandoned.
  void stop() {
    bool wake_loop = false;
    std::vector<Hwnd> dialog_windows;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      for (Waiter& w : waiters_) {
        if (w.answer) continue;
        w.answer = default_answer(w);
        wake_loop = wake_loop || w.on_loop_thread;
      }
      for (OpenDialog& d : dialogs_) {
        d.abandoned = true;
        d.pending.clear();
        dialog_windows.push_back(d.window);
      }
    }
    answered_.notify_all();
    if (wake_loop) post_thread_message(kWmNull, 0, 0);
    for (Hwnd window : dialog_windows) post_message(window, backend::kDialogInput, 0, 0);
  }

  void set_event_window(Hwnd window) {
    std::lock_guard lock(mutex_);
    event_window_ = window;
  }
  Hwnd event_window() {
    std::lock_guard lock(mutex_);
    return event_window_;
  }

  void note_tray(const TrayIcon& icon) {
    std::lock_guard lock(mutex_);
    tray_ = TrayTarget{icon.window, icon.id, icon.callback_message};
  }
  void forget_tray(Hwnd window, uint32_t id) {
    std::lock_guard lock(mutex_);
    if (tray_ && tray_->window == window && tray_->id == id) tray_.reset();
  }
  std::optional<TrayTarget> tray() {
    std::lock_guard lock(mutex_);
    return tray_;
  }

  std::string state_json() {
    std::lock_guard lock(mutex_);
    std::string boxes;
    std::string menus;
    for (const Waiter& w : waiters_) {
      if (w.answer) continue;
      std::string& list = w.kind == Waiter::Kind::Box ? boxes : menus;
      if (!list.empty()) list += ',';
      list += "{\"id\":" + json_string(std::to_string(w.id)) + w.members + "}";
    }
    std::string dialogs;
    for (const OpenDialog& d : dialogs_) {
      if (!dialogs.empty()) dialogs += ',';
      dialogs += "{\"id\":" + json_string(std::to_string(d.id)) + ",\"name\":" + json_string(d.name) +
                 ",\"window\":" + json_string(std::to_string(d.window)) + ",\"fields\":" +
                 (d.fields.empty() ? "{}" : d.fields) + "}";
    }
    return "{\"boxes\":[" + boxes + "],\"menus\":[" + menus + "],\"dialogs\":[" + dialogs +
           "],\"event_window\":" + json_string(std::to_string(event_window_)) + "}";
  }

 private:
  std::vector<Waiter>::iterator find(int id) {
    return std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  }

  // The answer once there is one (`if_gone` for an id that is not open).
  std::optional<int> take_answer(int id, int if_gone) {
    std::lock_guard lock(mutex_);
    auto it = find(id);
    if (it == waiters_.end()) return if_gone;
    if (!it->answer) return std::nullopt;
    const int answer = *it->answer;
    waiters_.erase(it);
    return answer;
  }

  void forget(int id) {
    std::lock_guard lock(mutex_);
    auto it = find(id);
    if (it != waiters_.end()) waiters_.erase(it);
  }

  Waiter* newest_menu() {
    auto it = std::find_if(waiters_.rbegin(), waiters_.rend(),
                           [](const Waiter& w) { return w.kind == Waiter::Kind::Menu && !w.answer; });
    return it == waiters_.rend() ? nullptr : &*it;
  }

  template <typename Pred>
  static const MenuItem* find_item(const std::vector<MenuItem>& items, Pred pred) {
    for (const MenuItem& item : items) {
      if (pred(item)) return &item;
      if (item.kind == MenuItem::Kind::Submenu) {
        if (const MenuItem* inner = find_item(item.items, pred)) return inner;
      }
    }
    return nullptr;
  }

  // Records the answer, releases the lock and wakes whoever waits for it.
  std::string settle(std::unique_lock<std::mutex>& lock, Waiter& w, int value, std::string reply) {
    w.answer = value;
    const bool wake_loop = w.on_loop_thread;
    lock.unlock();
    answered_.notify_all();
    // The nested loop sleeps in get_message: a message for no window wakes it to look again.
    if (wake_loop) post_thread_message(kWmNull, 0, 0);
    return reply;
  }

  OpenDialog* dialog(int id) {
    auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [id](const OpenDialog& d) { return d.id == id; });
    return it == dialogs_.end() ? nullptr : &*it;
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  bool running_ = false;
  int next_id_ = 1;
  uintptr_t next_seq_ = 1;  // 0 only wakes a dialog's loop
  std::vector<Waiter> waiters_;  // in opening order
  std::vector<OpenDialog> dialogs_;  // innermost last
  Hwnd event_window_ = 0;
  std::optional<TrayTarget> tray_;
};

// Never destroyed: a late waiter may still look at it while the process exits.
UiState& state() {
  static auto* s = new UiState;
  return *s;
}

// ---- Commands ----

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

struct Reply {
  std::string text;
  std::vector<std::pair<std::string, std::string>> effects;  // traced with the command
};

Reply post_to(Hwnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (window == 0) return {"error no event window", {}};
  if (!post_message(window, message, wparam, lparam)) return {"error window gone", {}};
  return {"ok",
          {{"window", std::to_string(window)},
           {"message", std::to_string(message)},
           {"wparam", std::to_string(wparam)},
           {"lparam", std::to_string(lparam)}}};
}

struct OsEvent {
  const char* command;
  uint32_t message;
  uintptr_t wparam;
};

const OsEvent kOsEvents[] = {
    {"lock", kWmWtsSessionChange, kWtsSessionLock},
    {"unlock", kWmWtsSessionChange, kWtsSessionUnlock},
    {"suspend", kWmPowerBroadcast, kPbtApmSuspend},
    {"resume", kWmPowerBroadcast, kPbtApmResumeAutomatic},
    {"queryendsession", kWmQueryEndSession, 0},
    {"endsession", kWmEndSession, kEndSessionEnding},
    {"close", kWmClose, 0},
    {"settingchange", kWmWinIniChange, 0},
};

// Takes the first word off `rest`, and the one blank after it: what remains of a dialog's text
// command is its text exactly as sent.
std::string_view take_word(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return word;
}

Reply dialog_command(std::string_view line) {
  std::string_view rest = line;
  take_word(rest);  // "dialog"
  const std::string_view input = take_word(rest);
  int64_t control = 0;
  if (!parse_signed(take_word(rest), INT_MIN, INT_MAX, control)) return {"error dialog needs a control id", {}};
  DialogEvent event;
  event.control = static_cast<int>(control);
  if (input == "text") {
    event.kind = DialogEvent::Kind::Text;
    event.text = std::string(rest);
  } else if (input == "check") {
    if (rest != "0" && rest != "1") return {"error check takes 0 or 1", {}};
    event.kind = DialogEvent::Kind::Check;
    event.checked = rest == "1";
  } else if (input == "press") {
    if (!rest.empty()) return {"error press takes a control id", {}};
    event.kind = DialogEvent::Kind::Press;
  } else {
    return {"error unknown dialog input", {}};
  }
  return {state().dialog_input(std::move(event)), {}};
}

Reply execute(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  if (words.empty()) return {"error empty command", {}};
  const std::string_view verb = words[0];
  UiState& s = state();

  for (const OsEvent& e : kOsEvents) {
    if (verb == e.command && words.size() == 1) return post_to(s.event_window(), e.message, e.wparam, 0);
  }
  if (verb == "power" && words.size() == 2) {
    uint64_t code = 0;
    if (!parse_word(words[1], code)) return {"error power takes a number", {}};
    return post_to(s.event_window(), kWmPowerBroadcast, static_cast<uintptr_t>(code), 0);
  }
  if (verb == "taskbarcreated" && words.size() == 1) {
    return post_to(s.event_window(), register_window_message("TaskbarCreated"), 0, 0);
  }
  if (verb == "post") {
    int64_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
    if (words.size() != 4 || !parse_signed(words[1], 0, UINT32_MAX, message) || !parse_word(words[2], wparam) ||
        !parse_signed(words[3], INTPTR_MIN, INTPTR_MAX, lparam)) {
      return {"error post takes MSG WPARAM LPARAM", {}};
    }
    return post_to(s.event_window(), static_cast<uint32_t>(message), static_cast<uintptr_t>(wparam),
                   static_cast<intptr_t>(lparam));
  }
  if ((verb == "rightclick" || verb == "leftclick") && words.size() == 1) {
    const std::optional<TrayTarget> tray = s.tray();
    if (!tray) return {"error no tray icon", {}};
    return post_to(tray->window, tray->callback_message, tray->id,
                   verb == "rightclick" ? kWmRButtonDown : kWmLButtonDown);
  }
  if (verb == "answer" && words.size() == 2) return {s.answer_box(words[1]), {}};
  if (verb == "pick" && words.size() >= 2) {
    std::string_view rest = line;
    take_word(rest);
    return {s.pick(rest), {}};
  }
  if (verb == "dismiss" && words.size() == 1) return {s.dismiss(), {}};
  if (verb == "dialog" && words.size() >= 2) return dialog_command(line);
  if (verb == "state" && words.size() == 1) return {"ok " + s.state_json(), {}};
  return {"error unknown command", {}};
}

// What the trace keeps of a command: typed dialog text may be a secret (a pairing code), so only
// its length is recorded.
std::string traced_command(std::string_view line) {
  std::string_view rest = line;
  std::string_view verb = take_word(rest);
  if (verb != "dialog") return std::string(line);
  std::string_view what = take_word(rest);
  if (what != "text") return std::string(line);
  std::string_view control = take_word(rest);
  return "dialog text " + std::string(control) + " <" + std::to_string(rest.size()) + " characters>";
}

std::string run_command(std::string_view line) {
  Reply reply = execute(line);
  std::vector<std::pair<std::string, std::string>> fields = {{"command", traced_command(line)},
                                                             {"reply", reply.text}};
  for (auto& effect : reply.effects) fields.push_back(std::move(effect));
  trace("control", fields);
  return reply.text;
}

// ---- The socket ----

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  return true;
}

// A socket file nobody serves any more may go; a live one or anything else stays.
bool clear_path(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return false;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(probe);
  if (live) return false;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Binds `fd` to `path` with mode 0600 from its first moment: the socket is made in a private
// folder, given its mode there and renamed into place. A path whose private twin would be too
// long for a socket address is bound in place and given its mode after.
bool bind_private(int fd, const std::string& path) {
  sockaddr_un addr{};
  std::string folder = parent_of(path) + "/.uictl-XXXXXX";
  const std::string temp = folder + "/s";
  if (!fill_address(temp, addr)) {
    return fill_address(path, addr) && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
           chmod(path.c_str(), kSocketMode) == 0;
  }
  if (mkdtemp(folder.data()) == nullptr) return false;
  const std::string made = folder + "/s";  // mkdtemp filled in the X's
  fill_address(made, addr);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  chmod(made.c_str(), kSocketMode) == 0 && rename(made.c_str(), path.c_str()) == 0;
  unlink(made.c_str());
  rmdir(folder.c_str());
  return ok;
}

struct Client {
  int fd = -1;
  std::string in;
  std::string out;
  bool closing = false;  // the peer is gone or misbehaved: drop after what can still be sent
};

class Server {
 public:
  ~Server() {
    close_fd(listen_fd_);
    close_fd(stop_fd_);
  }

  bool start(const std::string& path) {
    path_ = path;
    if (!clear_path(path)) return false;
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || !bind_private(listen_fd_, path)) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || listen(listen_fd_, kListenBacklog) != 0) {
      unlink(path.c_str());
      return false;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
      unlink(path.c_str());
      return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    const uint64_t one = 1;
    while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    // Only our own socket: another program may have taken the path since.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) unlink(path_.c_str());
  }

 private:
  void serve() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const Client& c : clients) {
        fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents != 0) serve_client(clients[i]);
      }
      std::erase_if(clients, [](Client& c) {
        if (!c.closing || !c.out.empty()) return false;
        close_fd(c.fd);
        return true;
      });
      if (fds[1].revents != 0) accept_clients(clients);
    }
    for (Client& c : clients) close_fd(c.fd);
  }

  void accept_clients(std::vector<Client>& clients) {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (clients.size() >= kMaxClients) {
        ::close(fd);
        continue;
      }
      clients.push_back(Client{fd, {}, {}, false});
    }
  }

  static void serve_client(Client& c) {
    char buffer[kReadChunk];
    while (!c.closing) {
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closing = true;
      break;
    }
    for (size_t end; (end = c.in.find('\n')) != std::string::npos;) {
      std::string line = c.in.substr(0, end);
      c.in.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c.out += run_command(line) + "\n";
    }
    if (c.in.size() > kMaxLineBytes) {
      c.out += "error line too long\n";
      c.in.clear();
      c.closing = true;
    }
    flush(c);
  }

  static void flush(Client& c) {
    while (!c.out.empty()) {
      const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.out.clear();  // the peer is gone: what it did not read is lost
      c.closing = true;
      return;
    }
  }

  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::thread thread_;
};

std::mutex channel_lock;
Server* server = nullptr;  // under channel_lock
std::once_flag environment_once;

}  // namespace

bool start_control_channel(const std::string& path) {
  std::lock_guard guard(channel_lock);
  if (server != nullptr) return false;
  auto* started = new Server;
  if (!started->start(path)) {
    delete started;
    return false;
  }
  server = started;
  state().set_running();
  return true;
}

void stop_control_channel() {
  std::lock_guard guard(channel_lock);
  if (server == nullptr) return;
  server->stop();
  delete server;
  server = nullptr;
  state().stop();
}

bool control_channel_enabled() {
  std::call_once(environment_once, [] {
    const char* path = std::getenv("ZELTO_UI_CONTROL");
    if (path != nullptr && *path != '\0') start_control_channel(path);
  });
  return state().running();
}

void set_event_window(Hwnd window) {
  control_channel_enabled();
  state().set_event_window(window);
}

namespace backend {

int open_box(bool yes_no, std::string members_json) {
  Waiter w;
  w.kind = Waiter::Kind::Box;
  w.yes_no = yes_no;
  w.members = std::move(members_json);
  return state().open(std::move(w));
}

int open_menu(std::vector<MenuItem> items, std::string members_json) {
  Waiter w;
  w.kind = Waiter::Kind::Menu;
  w.items = std::move(items);
  w.members = std::move(members_json);
  return state().open(std::move(w));
}

int wait_answer(int id, int if_quit) { return state().wait_answer(id, if_quit); }

int open_dialog(std::string name, Hwnd window, std::string fields_json) {
  return state().open_dialog(std::move(name), window, std::move(fields_json));
}

std::optional<DialogEvent> take_dialog_event(int id, uintptr_t seq) { return state().take_dialog_event(id, seq); }

void update_dialog_fields(int id, std::string fields_json) { state().update_dialog_fields(id, std::move(fields_json)); }

bool dialog_abandoned(int id) { return state().dialog_abandoned(id); }

void close_dialog(int id) { state().close_dialog(id); }

std::string run_control_command(std::string_view line) { return run_command(line); }

void note_tray_icon(const TrayIcon& icon) { state().note_tray(icon); }

void forget_tray_icon(Hwnd window, uint32_t id) { state().forget_tray(window, id); }

}  // namespace backend

}  // namespace platform::ui
