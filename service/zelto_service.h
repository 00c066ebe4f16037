#pragma once
// CorvZeltoSrv's service shell: the service's main routine, its control handler and the status it
// reports. One ZeltoService object lives for the whole run of the program; the service manager's
// threads (the dispatcher's, which runs the control handler, and the main routine's) share it.
#include <memory>
#include <mutex>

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

 private:
  mutable std::mutex status_lock;  // g_ServiceStatus, g_ServiceStopEvent and worker_
  platform::ServiceStatus g_ServiceStatus;
  platform::Event g_ServiceStopEvent;
  std::shared_ptr<ServiceWorker> worker_;
};

// The service's main routine, run by the dispatcher.
void ServiceMain(ZeltoService& service);
// The control handler.
void ServiceCtrlHandler(ZeltoService& service, platform::Dword control);
// The program's entry: runs the dispatcher; the program's exit code.
int wmain();

}  // namespace service
