#include "platform/os/service_control.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os/fault.h"
#include "platform/os/paths.h"
#include "platform/os/private_file.h"

namespace platform {

namespace {

// The stop control: what systemd sends first (KillSignal) and what a terminal's ^C sends.
constexpr int kStopSignals[] = {SIGTERM, SIGINT};
constexpr uint64_t kMainEndedToken = 1;
constexpr char kMainThreadName[] = "service-main";

constexpr std::string_view kDispatcherFault = "service_dispatcher";
constexpr std::string_view kRegisterFault = "service_register_handler";
constexpr std::string_view kSetStatusFault = "service_set_status";
// What a registration that cannot be made reports.
constexpr Dword kRegisterFaultError = kErrorNotEnoughMemory;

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

std::string_view state_name(Dword state) {
  for (const StateName& s : kStateNames) {
    if (s.state == state) return s.name;
  }
  return std::string_view();
}

// One service per process: the one the dispatcher runs, with the control handlers registered in
// this process. Stop controls go only to the handler registered under the dispatched name.
class ServiceTable {
 public:
  // False when a dispatcher runs already.
  bool begin_dispatch(std::string_view name) {
    std::lock_guard<std::mutex> guard(table_lock_);
    if (dispatching_) return false;
    dispatching_ = true;
    dispatched_ = std::string(name);
    reporting_ = dispatched_;
    return true;
  }

  void end_dispatch() {
    std::lock_guard<std::mutex> guard(table_lock_);
    dispatching_ = false;
  }

  void register_handler(std::string_view name, ServiceCtrlHandlerFn handler) {
    std::lock_guard<std::mutex> guard(table_lock_);
    handlers_.insert_or_assign(std::string(name), std::move(handler));
    // Without a dispatcher (a service main routine run on its own), the registered service is the
    // one that reports.
    if (!dispatching_) reporting_ = std::string(name);
  }

  // A copy, so that the handler runs without the lock (it reports status, which asks again).
  ServiceCtrlHandlerFn dispatched_handler() const {
    std::lock_guard<std::mutex> guard(table_lock_);
    auto it = handlers_.find(dispatched_);
    return it != handlers_.end() ? it->second : ServiceCtrlHandlerFn();
  }

  // The service whose status reports are written ("" before any dispatch or registration).
  std::string reporting_service() const {
    std::lock_guard<std::mutex> guard(table_lock_);
    return reporting_;
  }

 private:
  mutable std::mutex table_lock_;
  bool dispatching_ = false;
  std::string dispatched_;
  std::string reporting_;
  std::map<std::string, ServiceCtrlHandlerFn, std::less<>> handlers_;
};

// Never destroyed: a handler may still be asked for while the process ends.
ServiceTable& services() {
  static ServiceTable* table = new ServiceTable;
  return *table;
}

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

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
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

// What systemd is told about a report: readiness when running, the stop when it begins, and the
// state as the status text every time.
std::string notify_text(const ServiceStatus& status) {
  std::string text;
  if (status.current_state == kServiceRunning) text += "READY=1\n";
  if (status.current_state == kServiceStopPending) text += "STOPPING=1\n";
  text += "STATUS=";
  text += state_name(status.current_state);
  text += "\nMAINPID=";
  text += std::to_string(::getpid());
  text += "\n";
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

// The end of the main routine, as the dispatcher's poll sees it.
void announce_main_ended(int fd) {
  ssize_t n;
  do {
    n = ::write(fd, &kMainEndedToken, sizeof kMainEndedToken);
  } while (n < 0 && errno == EINTR);
}

// Takes every stop signal that is pending for this thread or the process.
int take_pending_signals(int signal_fd) {
  int taken = 0;
  signalfd_siginfo info{};
  while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++taken;
  return taken;
}

// Hands each stop signal to the dispatched service's handler until the main routine has ended.
void dispatch_stop_controls(int signal_fd, int main_ended_fd) {
  pollfd polled[] = {{signal_fd, POLLIN, 0}, {main_ended_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stops first: one sent before the main routine ended still reaches the handler.
    if (polled[0].revents & POLLIN) {
      for (int n = take_pending_signals(signal_fd); n > 0; --n) {
        // Looked up for each control: the main routine registers while stops may already arrive;
        // one that comes before any handler is registered is ignored, as a service that does not
        // yet accept the stop control ignores it.
        ServiceCtrlHandlerFn handler = services().dispatched_handler();
        if (!handler) continue;
        try {
          handler(kServiceControlStop);
        } catch (...) {
          // A failing handler must not end the only receiver of stop controls.
        }
      }
    }
    if (polled[1].revents != 0) return;
    if (polled[0].revents & (POLLERR | POLLNVAL)) return;
  }
}

}  // namespace

bool start_service_ctrl_dispatcher(std::string_view service_name, ServiceMainFn service_main) {
  if (take_fault(kDispatcherFault)) {
    set_last_error(kErrorFailedServiceControllerConnect);
    return false;
  }
  if (!valid_name(service_name) || !service_main) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  if (!services().begin_dispatch(service_name)) {
    set_last_error(kErrorServiceAlreadyRunning);
    return false;
  }

  // Blocked before the main routine's thread starts, so that it and every thread it starts
  // inherit the mask and the stop signals reach only the signal descriptor read here.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : kStopSignals) sigaddset(&stops, signo);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stops, &previous);

  Dword error = kErrorSuccess;
  const int signal_fd = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) error = error_from_errno(errno);
  const int main_ended_fd = error == kErrorSuccess ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (error == kErrorSuccess && main_ended_fd < 0) error = error_from_errno(errno);

  std::thread main_thread;
  if (error == kErrorSuccess) {
    try {
      main_thread = std::thread([&service_main, main_ended_fd] {
        pthread_setname_np(pthread_self(), kMainThreadName);
        service_main();
        announce_main_ended(main_ended_fd);
      });
    } catch (const std::system_error& e) {
      error = error_from_errno(e.code().value());
    }
  }
  if (main_thread.joinable()) {
    dispatch_stop_controls(signal_fd, main_ended_fd);
    main_thread.join();
    // A stop that came after the service had ended is fulfilled: it must not end the process
    // when the mask is given back.
    take_pending_signals(signal_fd);
  }

  if (signal_fd >= 0) ::close(signal_fd);
  if (main_ended_fd >= 0) ::close(main_ended_fd);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  services().end_dispatch();
  set_last_error(error);
  return error == kErrorSuccess;
}

bool register_service_ctrl_handler(std::string_view service_name, ServiceCtrlHandlerFn handler) {
  if (take_fault(kRegisterFault)) {
    set_last_error(kRegisterFaultError);
    return false;
  }
  if (!valid_name(service_name) || !handler) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  services().register_handler(service_name, std::move(handler));
  set_last_error(kErrorSuccess);
  return true;
}

bool set_service_status(const ServiceStatus& status) {
  if (take_fault(kSetStatusFault)) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  const std::string service = services().reporting_service();
  if (service.empty()) {
    // No dispatcher and no registered handler: no service to report for.
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  if (state_name(status.current_state).empty()) {
    set_last_error(kErrorInvalidData);
    return false;
  }
  if (Dword err = status_writer().write(service_status_file(service), status_text(status))) {
    set_last_error(err);
    return false;
  }
  // sd_notify tells nothing and returns 0 when NOTIFY_SOCKET is not set (not run by systemd).
  const int rc = sd_notify(0, notify_text(status).c_str());
  if (rc < 0) {
    set_last_error(error_from_errno(-rc));
    return false;
  }
  set_last_error(kErrorSuccess);
  return true;
}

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
