#pragma once
// CorvZeltoSrv's service shell: the service's main routine, its control handler and the status it
// reports. One ZeltoService object lives for the whole run of the program; the service manager's
// threads (the dispatcher's, which runs the control handler, and the main routine's) share it.
#include <memory>
#include <mutex>
#include <string>

#include "platform/os/event.h"
#include "platform/os/service_control.h"

namespace service {

class ServiceWorker;

class ZeltoService {
 public:
  // Reports a status: fills the record, then hands it to the service manager. False when the
  // report failed (the record keeps the new values).
  bool report(platform::Dword state, platform::Dword controls, platform::Dword exit_code, platform::Dword check_point);
  platform::Dword current_state() const;
  platform::ServiceStatus status() const;

  // g_ServiceStopEvent: set by the control handler, awaited by the worker.
  void set_stop_event(platform::Event e);
  platform::Event stop_event() const;
  // The running worker, which a stop also wakes; nullptr when none runs.
  void set_worker(std::shared_ptr<ServiceWorker> w);
  // Sets the stop event and wakes the worker's wait, so that it ends at once.
  void request_stop();
  // Why the main routine ended the service: 0 after a stop, else the system error of the failure
  // (the one its STOPPED report carries when it could make one).
  void set_failure(platform::Dword error);
  platform::Dword failure() const;
  // What failed, in words (the folder, the lock, the socket), when the service could not start.
  void set_failure_text(std::string text);
  std::string failure_text() const;

 private:
  mutable std::mutex status_lock;  // g_ServiceStatus, g_ServiceStopEvent, worker_ and failure_, failure_text_
  platform::ServiceStatus g_ServiceStatus;
  platform::Event g_ServiceStopEvent;
  std::shared_ptr<ServiceWorker> worker_;
  platform::Dword failure_ = 0;
  std::string failure_text_;
};

// The process's exit code for the service's failure: 0 only when there was none, so that the
// service manager restarts a service that failed.
int exit_code_for(platform::Dword failure);

// One line on standard error, "corvzeltosrv: <what>".
void report_startup_failure(const std::string& what);

// The service's main routine, run by the dispatcher.
void ServiceMain(ZeltoService& service);
// The control handler.
void ServiceCtrlHandler(ZeltoService& service, platform::Dword control);
// The program's entry: runs the dispatcher; the program's exit code (not 0 when the service
// failed).
int wmain();

}  // namespace service
