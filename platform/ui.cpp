#include "platform/ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/win_types.h"

namespace platform::ui {

namespace {

constexpr mode_t kTraceFileMode = 0600;
constexpr unsigned char kFirstPrintable = 0x20;

const char* icon_name(Icon icon) {
  switch (icon) {
    case Icon::Information: return "information";
    case Icon::Warning: return "warning";
    case Icon::Error: return "error";
    case Icon::Question: return "question";
    case Icon::None: break;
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

}  // namespace

std::string trace_path() {
  if (const char* env = std::getenv("ZELTO_UI_TRACE"); env != nullptr && *env != '\0') return env;
  return paths::runtime_dir() + "/ui-" + std::to_string(getuid()) + ".trace";
}

// The trace is a record for whoever watches the program; failing to write it never changes what
// the program does, so errors are swallowed.
void trace(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields) {
  ErrorKeeper keep;
  std::string line = "{\"event\":";
  append_json_string(line, event);
  for (const auto& [key, value] : fields) {
    line += ',';
    append_json_string(line, key);
    line += ':';
    append_json_string(line, value);
  }
  line += "}\n";

  const std::string path = trace_path();
  const std::string dir = parent_of(path);
  if (!dir.empty()) paths::make_dirs(dir);  // shared runtime folder: default mode
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTraceFileMode);
  if (fd < 0) return;
  // One write per line: with O_APPEND the kernel places each write whole at the end of the file,
  // so lines of other threads and processes never land inside this one.
  while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  close(fd);
}

int message_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons) {
  trace("box", {{"icon", icon_name(icon)},
                {"buttons", buttons_name(buttons)},
                {"caption", std::string(caption)},
                {"text", std::string(text)}});
  return buttons == Buttons::YesNo ? kIdNo : kIdOk;
}

}  // namespace platform::ui
