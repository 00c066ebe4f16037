#include "platform/os/service_status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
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
// Held by the reporting process for as long as it lives: a status file whose lock nobody holds
// was left by a process that is gone, however it ended.
constexpr std::string_view kLockSuffix = ".lock";
constexpr unsigned kServicesFolderMode = 0755;
constexpr unsigned kStatusFileMode = 0644;
constexpr mode_t kLockFileMode = 0644;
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

// The whole-file write lock a status lock is, as an open-file-description lock: it belongs to
// the descriptor that took it, so no other descriptor of this process can drop it or hide it.
struct flock whole_file_write_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// Opens a lock file that is a plain file (never a link, FIFO or folder). -1 with errno.
int open_lock_file(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Status reports reach the file in the order they were made (two threads report: the control
// handler STOP_PENDING, the main routine the rest). Only the process that holds the status's lock
// writes it: a second instance of a service leaves the first one's status alone.
class StatusFileWriter {
 public:
  Dword write(const std::string& path, const std::string& lock_path, const std::string& text) {
    std::lock_guard<std::mutex> guard(write_lock_);
    if (Dword err = hold(lock_path)) return err;
    return replace_file(path, text, kStatusFileMode, kServicesFolderMode);
  }

 private:
  // Takes the lock once; it stays taken until the process ends (the descriptor is never closed).
  Dword hold(const std::string& lock_path) {
    if (auto it = held_.find(lock_path); it != held_.end()) {
      // Still the file at that name (a machine folder made afresh has a new one): held.
      struct stat mine {};
      struct stat there {};
      if (::fstat(it->second, &mine) == 0 && ::lstat(lock_path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
          mine.st_ino == there.st_ino) {
        return kErrorSuccess;
      }
      ::close(it->second);
      held_.erase(it);
    }
    if (int err = paths::make_dirs(folder_of(lock_path), kServicesFolderMode)) return error_from_errno(err);
    const int fd = open_lock_file(lock_path, O_RDWR | O_CREAT);
    if (fd < 0) return error_from_errno(errno);
    struct flock lock = whole_file_write_lock();
    // Readable by every program that asks about the service, whatever the umask: a lock that cannot
    // be looked at reads as no lock.
    if (::fchmod(fd, kLockFileMode) != 0) {
      const int err = errno;
      ::close(fd);
      return error_from_errno(err);
    }
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int err = errno;
      ::close(fd);
      return err == EAGAIN || err == EACCES ? kErrorServiceAlreadyRunning : error_from_errno(err);
    }
    held_.emplace(lock_path, fd);
    return kErrorSuccess;
  }

  std::mutex write_lock_;  // the status files and held_
  std::map<std::string, int> held_;
};

// Whether a live process holds the lock of a status file.
bool reporter_alive(const std::string& lock_path) {
  const int fd = open_lock_file(lock_path, O_RDONLY);
  if (fd < 0) return false;
  struct flock lock = whole_file_write_lock();
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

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
  return status_writer().write(service_status_file(service), service_status_lock_file(service), status_text(status));
}

}  // namespace service_status

namespace {

std::string in_services_folder(std::string_view service_name, std::string_view suffix) {
  std::string path = paths::runtime_dir();
  path += kServicesFolder;
  path += service_name;
  path += suffix;
  return path;
}

}  // namespace

std::string service_status_file(std::string_view service_name) {
  return in_services_folder(service_name, kStatusSuffix);
}

std::string service_status_lock_file(std::string_view service_name) {
  return in_services_folder(service_name, kLockSuffix);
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
  } else if (status.current_state != kServiceStopped && !reporter_alive(service_status_lock_file(service_name))) {
    // The service ended without its last report (killed, crashed): it is stopped.
    status.current_state = kServiceStopped;
    status.controls_accepted = 0;
  }
  if (result == kErrorSuccess) *out = status;
  set_last_error(result);
  return result;
}

}  // namespace platform
