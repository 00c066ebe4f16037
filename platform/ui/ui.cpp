#include "platform/ui/ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/os/paths.h"
#include "platform/os/win_types.h"
#include "platform/ui/ui_backend.h"
#include "platform/ui/ui_control.h"

namespace platform::ui {

namespace {

constexpr mode_t kTraceFileMode = 0600;
constexpr const char* kTraceVariable = "ZELTO_UI_TRACE";
constexpr unsigned kSharedDirMode = 0755;
constexpr unsigned char kFirstPrintable = 0x20;
// RegisterWindowMessage's range.
constexpr uint32_t kFirstRegisteredMessage = 0xC000;
constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

const char* icon_name(Icon icon) {
  switch (icon) {
    case Icon::Information:
      return "information";
    case Icon::Warning:
      return "warning";
    case Icon::Error:
      return "error";
    case Icon::Question:
      return "question";
    case Icon::None:
      break;
  }
  return "none";
}

const char* buttons_name(Buttons buttons) { return buttons == Buttons::YesNo ? "yesno" : "ok"; }

// A JSON string literal. Bytes from 0x80 up are copied as they are: the program's texts are UTF-8
// already, and a reader that wants to can still see any stray byte.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < kFirstPrintable) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += ch;
    }
  }
  out += '"';
}

bool trace_path_from_environment() {
  const char* env = std::getenv(kTraceVariable);
  return env != nullptr && *env != '\0';
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}

// Keeps errno and the last error as they were: tracing happens in the middle of calls whose
// callers read them afterwards.
class ErrorKeeper {
 public:
  ErrorKeeper() : errno_(errno), last_error_(get_last_error()) {}
  ~ErrorKeeper() {
    errno = errno_;
    set_last_error(last_error_);
  }
  ErrorKeeper(const ErrorKeeper&) = delete;
  ErrorKeeper& operator=(const ErrorKeeper&) = delete;

 private:
  int errno_;
  Dword last_error_;
};

// The trace is a record for whoever watches the program; failing to write it never changes what
// the program does, so errors are swallowed. `fields_json` is the rest of the object after the
// event name, each member preceded by a comma.
void write_trace_line(std::string_view event, std::string_view fields_json) {
  ErrorKeeper keep;
  std::string line = "{\"event\":";
  append_json_string(line, event);
  line += fields_json;
  line += "}\n";

  const std::string path = trace_path();
  if (trace_path_from_environment()) {
    if (const std::string dir = parent_of(path); !dir.empty()) paths::make_dirs(dir, kSharedDirMode);
  } else if (paths::make_user_files_dir() != 0) {
    return;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kTraceFileMode);
  if (fd < 0) return;
  // One write per line: with O_APPEND the kernel places each write whole at the end of the file,
  // so lines of other threads and processes never land inside this one.
  while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  close(fd);
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
}

}  // namespace

std::string trace_path() {
  if (trace_path_from_environment()) return std::getenv(kTraceVariable);
  return paths::user_files_dir() + "/ui-" + std::to_string(getuid()) + ".trace";
}

void trace(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string members;
  for (const auto& [key, value] : fields) append_member(members, key, value);
  write_trace_line(event, members);
}

void trace_json(std::string_view event, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [key, value] : members) {
    out += ',';
    append_json_string(out, key);
    out += ':';
    out += value;
  }
  write_trace_line(event, out);
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

int message_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons) {
  const bool yes_no = buttons == Buttons::YesNo;
  const int fallback = yes_no ? kIdNo : kIdOk;
  std::string members;
  append_member(members, "icon", icon_name(icon));
  append_member(members, "buttons", buttons_name(buttons));
  append_member(members, "caption", caption);
  append_member(members, "text", text);
  if (DesktopBackend* desktop = desktop_backend()) {
    write_trace_line("box", members);
    const int result = desktop->message_box(text, caption, icon, buttons);
    trace("box_close", {{"result", std::to_string(result)}});
    return result;
  }
  if (!control_channel_enabled()) {
    write_trace_line("box", members);
    return fallback;
  }
  const int id = backend::open_box(yes_no, members);
  std::string traced;
  append_member(traced, "id", std::to_string(id));
  write_trace_line("box", traced + members);
  const int result = backend::wait_answer(id, fallback);
  trace("box_close", {{"id", std::to_string(id)}, {"result", std::to_string(result)}});
  return result;
}

// ---- Notification-area icon ----

namespace {

// Field names follow the Windows record (tip, info, info title); the word "balloon" in a trace
// marks a balloon actually shown.
std::string tray_members(const TrayIcon& icon) {
  std::string out;
  append_member(out, "window", std::to_string(icon.window));
  append_member(out, "id", std::to_string(icon.id));
  append_member(out, "callback", std::to_string(icon.callback_message));
  append_member(out, "icon", std::to_string(icon.icon));
  append_member(out, "tip", icon.tip);
  append_member(out, "info", icon.balloon_text);
  append_member(out, "info_title", icon.balloon_title);
  append_member(out, "info_icon", std::to_string(icon.balloon_icon));
  append_member(out, "timeout", std::to_string(icon.balloon_timeout_ms));
  return out;
}

void trace_shown_balloon(const TrayIcon& icon) {
  if (icon.balloon_text.empty()) return;
  std::string out;
  append_member(out, "window", std::to_string(icon.window));
  append_member(out, "id", std::to_string(icon.id));
  append_member(out, "title", icon.balloon_title);
  append_member(out, "text", icon.balloon_text);
  append_member(out, "icon", std::to_string(icon.balloon_icon));
  append_member(out, "timeout", std::to_string(icon.balloon_timeout_ms));
  write_trace_line("balloon", out);
}

}  // namespace

namespace {

// The icons the notification area shows, by window and id, as the shell keeps them: only an icon
// that was added can be modified or deleted.
class TrayIcons {
 public:
  void add(Hwnd window, uint32_t id) {
    std::lock_guard<std::mutex> guard(icons_lock_);
    icons_.insert({window, id});
  }
  bool exists(Hwnd window, uint32_t id) {
    std::lock_guard<std::mutex> guard(icons_lock_);
    return icons_.count({window, id}) != 0;
  }
  bool remove(Hwnd window, uint32_t id) {
    std::lock_guard<std::mutex> guard(icons_lock_);
    return icons_.erase({window, id}) != 0;
  }

 private:
  std::mutex icons_lock_;
  std::set<std::pair<Hwnd, uint32_t>> icons_;
};

TrayIcons& tray_icons() {
  static TrayIcons icons;
  return icons;
}

}  // namespace

bool tray_add(const TrayIcon& icon) {
  tray_icons().add(icon.window, icon.id);
  backend::note_tray_icon(icon);
  if (DesktopBackend* desktop = desktop_backend()) desktop->tray_shown(icon);
  write_trace_line("tray_add", tray_members(icon));
  trace_shown_balloon(icon);
  return true;
}

bool tray_modify(const TrayIcon& icon) {
  if (!tray_icons().exists(icon.window, icon.id)) {
    // Nothing to change and nothing to click: the refused call shows no balloon.
    write_trace_line("tray_modify_failed", tray_members(icon));
    return false;
  }
  backend::note_tray_icon(icon);
  if (DesktopBackend* desktop = desktop_backend()) desktop->tray_shown(icon);
  write_trace_line("tray_modify", tray_members(icon));
  trace_shown_balloon(icon);
  return true;
}

bool tray_delete(Hwnd window, uint32_t id) {
  const bool existed = tray_icons().remove(window, id);
  backend::forget_tray_icon(window, id);
  if (DesktopBackend* desktop = desktop_backend(); desktop != nullptr && existed) desktop->tray_removed(window, id);
  std::string out;
  append_member(out, "window", std::to_string(window));
  append_member(out, "id", std::to_string(id));
  write_trace_line(existed ? "tray_delete" : "tray_delete_failed", out);
  return existed;
}

uint32_t register_window_message(std::string_view name) {
  static std::mutex lock;
  static std::map<std::string, uint32_t> registered;
  static uint32_t next = kFirstRegisteredMessage;
  // Windows compares the names without regard to case.
  std::string key;
  for (char ch : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::lock_guard<std::mutex> guard(lock);
  if (auto found = registered.find(key); found != registered.end()) return found->second;
  if (next > kLastRegisteredMessage) return 0;
  registered.emplace(key, next);
  return next++;
}

// ---- Popup menu ----

namespace {

std::mutex chooser_lock;
MenuChooser menu_chooser;  // empty: dismiss

const char* kind_name(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::Separator:
      return "separator";
    case MenuItem::Kind::Submenu:
      return "submenu";
    case MenuItem::Kind::Command:
      break;
  }
  return "command";
}

void append_menu_json(std::string& out, const std::vector<MenuItem>& items) {
  out += '[';
  bool first = true;
  for (const MenuItem& item : items) {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":";
    append_json_string(out, kind_name(item.kind));
    if (item.kind != MenuItem::Kind::Separator) {
      if (item.kind == MenuItem::Kind::Command) append_member(out, "id", std::to_string(item.id));
      append_member(out, "text", item.text);
      append_member(out, "disabled", item.disabled ? "1" : "0");
      append_member(out, "grayed", item.grayed ? "1" : "0");
      append_member(out, "checked", item.checked ? "1" : "0");
    }
    if (item.kind == MenuItem::Kind::Submenu) {
      out += ",\"items\":";
      append_menu_json(out, item.items);
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

bool can_choose(const std::vector<MenuItem>& items, uint32_t id) {
  if (id == 0) return false;
  for (const MenuItem& item : items) {
    if (item.disabled || item.grayed) continue;
    if (item.kind == MenuItem::Kind::Command && item.id == id) return true;
    if (item.kind == MenuItem::Kind::Submenu && can_choose(item.items, id)) return true;
  }
  return false;
}

void set_menu_chooser(MenuChooser chooser) {
  std::lock_guard<std::mutex> guard(chooser_lock);
  menu_chooser = std::move(chooser);
}

uint32_t track_popup_menu(Hwnd owner, const std::vector<MenuItem>& items) {
  MenuChooser chooser;
  {
    // A copy, so that the chooser runs without the lock and may itself replace the chooser.
    std::lock_guard<std::mutex> guard(chooser_lock);
    chooser = menu_chooser;
  }
  std::string described;
  append_member(described, "window", std::to_string(owner));
  described += ",\"items\":";
  append_menu_json(described, items);

  uint32_t chosen = 0;
  DesktopBackend* desktop = desktop_backend();
  // A menu the desktop asked for is answered by the desktop alone.
  std::optional<uint32_t> desktop_pick;
  if (desktop != nullptr) desktop_pick = desktop->track_popup_menu(owner, items);
  if (desktop_pick) {
    chosen = *desktop_pick;
  } else if (chooser) {
    chosen = chooser(items);
  } else if (control_channel_enabled()) {
    const int id = backend::open_menu(items, described);
    std::string traced;
    append_member(traced, "id", std::to_string(id));
    write_trace_line("menu_open", traced + described);
    chosen = static_cast<uint32_t>(backend::wait_answer(id, 0));
  }
  if (!can_choose(items, chosen)) chosen = 0;

  append_member(described, "chosen", std::to_string(chosen));
  write_trace_line("menu", described);
  return chosen;
}

}  // namespace platform::ui
