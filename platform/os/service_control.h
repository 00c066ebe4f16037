#pragma once
// The service control manager, for a program that runs as a foreground daemon: the dispatcher runs
// the service's main routine on a thread of its own, the stop control arrives as SIGTERM or SIGINT
// (taken by a signal thread and handed to the registered control handler), and every status report
// is written to the service's status file in the machine runtime folder and, when the program runs
// under systemd (NOTIFY_SOCKET is set), to systemd through sd_notify (READY=1 on RUNNING,
// STOPPING=1 on STOP_PENDING, STATUS= with the state on every report).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace platform {

// Service states and controls with their Windows values.
constexpr Dword kServiceStopped = 1;
constexpr Dword kServiceStartPending = 2;
constexpr Dword kServiceStopPending = 3;
constexpr Dword kServiceRunning = 4;
constexpr Dword kServiceContinuePending = 5;
constexpr Dword kServicePausePending = 6;
constexpr Dword kServicePaused = 7;
constexpr Dword kServiceWin32OwnProcess = 0x10;
constexpr Dword kServiceAcceptStop = 0x1;
constexpr Dword kServiceControlStop = 1;
constexpr Dword kErrorServiceAlreadyRunning = 1056;
constexpr Dword kErrorServiceDoesNotExist = 1060;
constexpr Dword kErrorFailedServiceControllerConnect = 1063;
// A status that is not one (a report with an unknown state, a status file that cannot be read).
constexpr Dword kErrorInvalidData = 13;

struct ServiceStatus {
  Dword service_type = kServiceWin32OwnProcess;
  Dword current_state = 0;
  Dword controls_accepted = 0;
  Dword win32_exit_code = 0;
  Dword service_specific_exit_code = 0;
  Dword check_point = 0;
  Dword wait_hint = 0;
};

using ServiceMainFn = std::function<void()>;
using ServiceCtrlHandlerFn = std::function<void(Dword control)>;

// StartServiceCtrlDispatcher with one entry: runs `service_main` on a new thread and, on this
// thread, hands stop signals to the registered handler until the service reports STOPPED and its
// main routine returns. Returns false (last error set) when the dispatcher cannot run
// (kErrorServiceAlreadyRunning when one runs already). Must be called before the process starts
// other threads: a thread that does not block the stop signals could be handed one and die of it.
// Fault point "service_dispatcher".
bool start_service_ctrl_dispatcher(std::string_view service_name, ServiceMainFn service_main);

// RegisterServiceCtrlHandler: true when registered. Fault point "service_register_handler".
bool register_service_ctrl_handler(std::string_view service_name, ServiceCtrlHandlerFn handler);

// SetServiceStatus for the service the dispatcher runs (without one, the one whose handler was
// registered last; kErrorInvalidHandle when there is none). Fault point "service_set_status".
bool set_service_status(const ServiceStatus& status);

// The status file of a service: <runtime>/services/<name>.status. Only the process that holds the
// status lock <runtime>/services/<name>.lock (from its first report until it ends) writes it; a
// report while another process holds the lock fails with kErrorServiceAlreadyRunning.
std::string service_status_file(std::string_view service_name);
std::string service_status_lock_file(std::string_view service_name);
// The unit that installs the service: <root>/etc/systemd/system or <root>/lib/systemd/system.
bool service_installed(std::string_view service_name, std::string_view unit_name);

// QueryServiceStatusEx for another program: 0 with the last reported status, or
// kErrorServiceDoesNotExist when the service is not installed and has never reported, or an
// error reading the file. An installed service with no status file is STOPPED, and so is one
// whose status lock no process holds any more (it ended without reporting so).
Dword query_service_status(std::string_view service_name, std::string_view unit_name, ServiceStatus* out);

}  // namespace platform
