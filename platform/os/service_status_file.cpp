#include "platform/os/service_status_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/os/paths.h"
#include "platform/os/private_file.h"

namespace platform {

namespace {

using service_status::state_name;
using service_status::valid_name;

// Status files: <runtime>/services/<name>.status, readable by every user (the program asks about
// the service's state), written only by the service.
constexpr std::string_view kServicesFolder = "/services/";
constexpr std::string_view kStatusSuffix = ".status";
constexpr unsigned kServicesFolderMode = 0755;
constexpr unsigned kStatusFileMode = 0644;
// A status file is a few short lines; anything much larger is not one.
constexpr std::size_t kStatusFileMaxBytes = 4096;
// Where systemd looks for units that the administrator or a package installed.
constexpr std::string_view kUnitFolders[] = {"/etc/systemd/system/", "/lib/systemd/system/"};

// The status file's lines, in this order, then the reporting process.
struct StatusField {
  std::string_view key;
  Dword ServiceStatus::*member;
};
constexpr StatusField kStatusFields[] = {
    {"STATE", &ServiceStatus::current_state},
    {"CONTROLS", &ServiceStatus::controls_accepted},
    {"WIN32_EXIT_CODE", &ServiceStatus::win32_exit_code},
    {"SERVICE_EXIT_CODE", &ServiceStatus::service_specific_exit_code},
    {"CHECKPOINT", &ServiceStatus::check_point},
    {"WAIT_HINT", &ServiceStatus::wait_hint},
};
constexpr std::string_view kKeyPid = "PID";
constexpr int kDecimal = 10;

struct StateName {
  Dword state;
  std::string_view name;
};
constexpr StateName kStateNames[] = {
    {kServiceStopped, "STOPPED"},
    {kServiceStartPending, "START_PENDING"},
    {kServiceStopPending, "STOP_PENDING"},
    {kServiceRunning, "RUNNING"},
    {kServiceContinuePending, "CONTINUE_PENDING"},
    {kServicePausePending, "PAUSE_PENDING"},
    {kServicePaused, "PAUSED"},
};

// Status reports reach the file in the order they were made (two threads report: the control
// handler STOP_PENDING, the main routine the rest).
class StatusFileWriter {
 public:
  Dword write(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> guard(write_lock_);
    return replace_file(path, text, kStatusFileMode, kServicesFolderMode);
  }

 private:
  std::mutex write_lock_;
};

StatusFileWriter& status_writer() {
  static StatusFileWriter* writer = new StatusFileWriter;
  return *writer;
}

void append_line(std::string& out, std::string_view key, unsigned long value) {
  out.append(key);
  out.push_back('=');
  out.append(std::to_string(value));
  out.push_back('\n');
}

std::string status_text(const ServiceStatus& status) {
  std::string text;
  for (const StatusField& f : kStatusFields) append_line(text, f.key, status.*f.member);
  append_line(text, kKeyPid, static_cast<unsigned long>(::getpid()));
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_number(std::string_view text, Dword* out) {
  text = trim(text);
  if (text.empty()) return false;
  Dword value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, kDecimal);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = value;
  return true;
}

// Reads a status file leniently: blank lines, unknown keys and missing fields other than the state
// are accepted; a line that is not KEY=value, a field that is not a number or a state that is not
// one is not.
bool parse_status(std::string_view text, ServiceStatus* out) {
  ServiceStatus status;
  bool have_state = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = trim(line.substr(0, eq));
    for (const StatusField& f : kStatusFields) {
      if (key != f.key) continue;
      if (!parse_number(line.substr(eq + 1), &(status.*f.member))) return false;
      if (f.member == &ServiceStatus::current_state) have_state = true;
    }
  }
  if (!have_state || state_name(status.current_state).empty()) return false;
  *out = status;
  return true;
}

}  // namespace

namespace service_status {

std::string_view state_name(Dword state) {
  for (const StateName& s : kStateNames) {
    if (s.state == state) return s.name;
  }
  return std::string_view();
}

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Dword write_status_file(const std::string& service, const ServiceStatus& status) {
  return status_writer().write(service_status_file(service), status_text(status));
}

}  // namespace service_status

std::string service_status_file(std::string_view service_name) {
  std::string path = paths::runtime_dir();
  path += kServicesFolder;
  path += service_name;
  path += kStatusSuffix;
  return path;
}

bool service_installed(std::string_view /*service_name*/, std::string_view unit_name) {
  if (!valid_name(unit_name)) return false;
  const std::string root = paths::root();
  for (std::string_view folder : kUnitFolders) {
    std::string path = root;
    path += folder;
    path += unit_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

Dword query_service_status(std::string_view service_name, std::string_view unit_name, ServiceStatus* out) {
  Dword result = kErrorSuccess;
  std::string text;
  ServiceStatus status;
  if (!valid_name(service_name) || out == nullptr) {
    result = kErrorInvalidParameter;
  } else if (Dword err = read_private_file(service_status_file(service_name), text, kStatusFileMaxBytes)) {
    if (err != kErrorFileNotFound) {
      result = err == kErrorBadFormat ? kErrorInvalidData : err;
    } else if (service_installed(service_name, unit_name)) {
      // Installed and never run since the machine started (the runtime folder is emptied at boot).
      status.current_state = kServiceStopped;
    } else {
      result = kErrorServiceDoesNotExist;
    }
  } else if (!parse_status(text, &status)) {
    result = kErrorInvalidData;
  }
  if (result == kErrorSuccess) *out = status;
  set_last_error(result);
  return result;
}

}  // namespace platform
