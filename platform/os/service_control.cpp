#include "platform/os/service_control.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os/fault.h"
#include "platform/os/service_status_file.h"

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

using service_status::state_name;
using service_status::valid_name;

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
  if (Dword err = service_status::write_status_file(service, status)) {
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

}  // namespace platform
