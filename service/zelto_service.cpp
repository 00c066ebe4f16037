/*
 * Runs the program as a system service. wmain sets up logging and hands ServiceMain to the service
 * dispatcher. ServiceMain registers ServiceCtrlHandler, creates a manual-reset stop event, reports
 * RUNNING, runs a ServiceWorker on its own thread and waits for that thread, then reports STOPPED
 * with whatever failure was recorded. One ZeltoService holds the status record, stop event, worker
 * and failure under a single mutex, since the control handler and the main routine both reach it.
 * A STOP control moves the state to STOP_PENDING and signals the event and the worker, and wmain
 * finally turns the recorded failure into a stderr line and the process exit code.
 */
#include "service/zelto_service.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "common/service_rate_record.h"
#include "platform/os/fault.h"
#include "platform/os/thread.h"
#include "platform/os/win_types.h"
#include "service/service_namespace.h"
#include "service/service_settings.h"
#include "service/service_worker.h"

namespace service {

namespace {

// Check points of the reports that have one.
constexpr platform::Dword kCheckPointNoStopEvent = 1;
// These tell STOPPED reports apart: the one sent when no stop event could be made, and the one
// sent after a normal end. kCheckPointStopPending marks the report the control handler sends.
constexpr platform::Dword kCheckPointStopped = 3;
constexpr platform::Dword kCheckPointStopPending = 4;
// The stop event cannot fail to be made here; tests take that road through this fault point.
constexpr const char* kStopEventFault = "service_stop_event";
// Installed as the logger's level in wmain before the settings problems are logged, so those lines
// are gated by it.
constexpr uint32_t kServiceLogLevel = ZELTO_DBG_DBG;
// A process exit code is one byte: a failure whose code does not fit (or whose low byte is 0)
// ends the process with this one.
constexpr platform::Dword kLargestExitCode = 255;
// Used when a failure code does not fit the exit byte, and when the worker failed without giving
// an error code.
constexpr int kExitFailed = 1;
// Prefix of every line report_startup_failure writes to stderr.
constexpr const char* kProgramName = "corvzeltosrv";

}  // namespace

// The record is filled and copied under the lock, but the copy goes to the service manager outside
// it, so the system call never holds status_lock. The record keeps the new state even when the
// call fails, and current_state() then returns that new state.
bool ZeltoService::report(platform::Dword state, platform::Dword controls, platform::Dword exit_code,
                          platform::Dword check_point) {
  platform::ServiceStatus copy;
  {
    std::lock_guard<std::mutex> guard(status_lock);
    g_ServiceStatus.service_type = platform::kServiceWin32OwnProcess;
    g_ServiceStatus.current_state = state;
    g_ServiceStatus.controls_accepted = controls;
    g_ServiceStatus.win32_exit_code = exit_code;
    g_ServiceStatus.service_specific_exit_code = 0;
    g_ServiceStatus.check_point = check_point;
    g_ServiceStatus.wait_hint = 0;
    copy = g_ServiceStatus;
  }
  return platform::set_service_status(copy);
}

// Returns by value under the lock, so the handler thread and the main routine each see a whole
// value.
platform::Dword ZeltoService::current_state() const {
  std::lock_guard<std::mutex> guard(status_lock);
  return g_ServiceStatus.current_state;
}

platform::ServiceStatus ZeltoService::status() const {
  std::lock_guard<std::mutex> guard(status_lock);
  return g_ServiceStatus;
}

// ServiceMain stores the event before reporting RUNNING, so a STOP control that arrives once
// RUNNING is reported can find it.
void ZeltoService::set_stop_event(platform::Event e) {
  std::lock_guard<std::mutex> guard(status_lock);
  g_ServiceStopEvent = std::move(e);
}

platform::Event ZeltoService::stop_event() const {
  std::lock_guard<std::mutex> guard(status_lock);
  return g_ServiceStopEvent;
}

void ZeltoService::set_worker(std::shared_ptr<ServiceWorker> w) {
  std::lock_guard<std::mutex> guard(status_lock);
  worker_ = std::move(w);
}

// The event and worker are copied under the lock and signalled after it is released. wake_for_stop
// therefore never runs while status_lock is held, and the shared_ptr copy keeps the worker alive
// even if ServiceMain clears worker_ meanwhile.
void ZeltoService::request_stop() {
  platform::Event stop;
  std::shared_ptr<ServiceWorker> worker;
  {
    std::lock_guard<std::mutex> guard(status_lock);
    stop = g_ServiceStopEvent;
    worker = worker_;
  }
  if (stop) stop->set();
  if (worker) worker->wake_for_stop();
}

void ZeltoService::set_failure(platform::Dword error) {
  std::lock_guard<std::mutex> guard(status_lock);
  failure_ = error;
}

platform::Dword ZeltoService::failure() const {
  std::lock_guard<std::mutex> guard(status_lock);
  return failure_;
}

void ZeltoService::set_failure_text(std::string text) {
  std::lock_guard<std::mutex> guard(status_lock);
  failure_text_ = std::move(text);
}

std::string ZeltoService::failure_text() const {
  std::lock_guard<std::mutex> guard(status_lock);
  return failure_text_;
}

// The service's log is its standard output, which the journal keeps beside a great deal else; what
// kept it from starting is also the one line a person running it from a terminal reads.
void report_startup_failure(const std::string& what) {
  // The explicit flush makes the line appear before the process exits.
  std::fprintf(stderr, "%s: %s\n", kProgramName, what.c_str());
  std::fflush(stderr);
}

// A failure of 0 gives exit code 0. A failure from 1 to 255 is returned unchanged, for example 5
// gives 5. A larger one, for example 1062, gives kExitFailed (1), so a failure never ends the
// process with 0.
int exit_code_for(platform::Dword failure) {
  if (failure == 0) return 0;
  return failure <= kLargestExitCode ? static_cast<int>(failure) : kExitFailed;
}

void ServiceMain(ZeltoService& service) {
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Entry\n");
  // A failed status report is logged but does not change the path ServiceMain takes.
  auto report = [&service](platform::Dword state, platform::Dword controls, platform::Dword exit_code,
                           platform::Dword check_point) {
    if (!service.report(state, controls, exit_code, check_point)) {
      log_err("ServiceMain", __LINE__, "Corvala Zelto Service: ServiceMain: SetServiceStatus returned error\n");
    }
  };

  // If registration fails, no status can be reported, so the error is only recorded for wmain's
  // exit code.
  if (!platform::register_service_ctrl_handler(
          kZeltoServiceName, [&service](platform::Dword control) { ServiceCtrlHandler(service, control); })) {
    service.set_failure(platform::get_last_error());
    LOG_ERR("Corvala Zelto Service: ServiceMain: RegisterServiceCtrlHandler returned error");
    log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Exit\n");
    return;
  }

  report(platform::kServiceStartPending, 0, 0, 0);
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Performing Service Start Operations\n");

  platform::Event stop;
  // The fault point lets tests force the failure branch. It sets the last error by hand so that
  // branch reads an error code as a real failure would.
  if (!platform::take_fault(kStopEventFault)) {
    stop = platform::create_event(platform::ResetMode::Manual, false);
  } else {
    platform::set_last_error(platform::kErrorNotEnoughMemory);
  }
  if (!stop) {
    const platform::Dword error = platform::get_last_error();
    LOG_ERR("Corvala Zelto Service: ServiceMain: CreateEvent(g_ServiceStopEvent) returned error\n");
    service.set_failure(error);
    // STOPPED carries the creation error, and it is also recorded as the failure so the exit code
    // is not 0.
    report(platform::kServiceStopped, 0, error, kCheckPointNoStopEvent);
    log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Exit\n");
    return;
  }
  service.set_stop_event(stop);

  // Only STOP is accepted, and only from here on; before this report, controls_accepted is 0.
  report(platform::kServiceRunning, platform::kServiceAcceptStop, 0, 0);

  // The worker gets the same stop event, and set_worker lets request_stop also wake it directly.
  auto worker_object = std::make_shared<ServiceWorker>(stop);
  service.set_worker(worker_object);
  // The worker's result, read once its thread has ended (the close below waits for that).
  auto worker_failed = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds shared_ptr copies, so the worker object and the result flag outlive
  // ServiceMain's locals while the thread runs.
  platform::WorkerHandle worker = platform::start_worker("ServiceWorkerThread", [worker_object, worker_failed] {
    worker_failed->store(worker_object->ServiceWorkerThread() != 0);
  });
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Waiting for Worker Thread to complete\n");
  // Blocks until the worker thread ends, which is what makes the load of worker_failed below see
  // its final value.
  if (worker) worker->close(platform::kInfinite);
  // A worker that could not make its socket ends the service as a failure, with its error (the
  // service manager restarts a service that failed, not one that stopped).
  if (worker_failed->load()) {
    const platform::Dword error = worker_object->initialize_error();
    service.set_failure(error != 0 ? error : static_cast<platform::Dword>(kExitFailed));
    service.set_failure_text(worker_object->initialize_failure());
  }

  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Worker Thread Stop Event signaled\n");
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Performing Cleanup Operations\n");

  // worker_ is cleared before the local reference is dropped, so a late STOP control no longer
  // wakes a worker that is being torn down. Likewise the stop event is cleared before its last
  // local reference goes.
  service.set_worker(nullptr);
  worker_object.reset();
  service.set_stop_event(nullptr);
  stop.reset();
  // check_point 3 marks the normal end. The exit code is 0 after a plain stop, otherwise the
  // worker's recorded error.
  report(platform::kServiceStopped, 0, service.failure(), kCheckPointStopped);
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceMain: Exit\n");
}

// Controls other than STOP are only logged.
void ServiceCtrlHandler(ZeltoService& service, platform::Dword control) {
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceCtrlHandler: Entry\n");
  if (control == platform::kServiceControlStop) {
    log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceCtrlHandler: SERVICE_CONTROL_STOP Request\n");
    // Only a RUNNING service is stopped. The report below sets STOP_PENDING even if the service
    // manager call fails, so a repeated STOP does nothing.
    if (service.current_state() == platform::kServiceRunning) {
      if (!service.report(platform::kServiceStopPending, 0, 0, kCheckPointStopPending)) {
        log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceCtrlHandler: SetServiceStatus returned error\n");
      }
      service.request_stop();
    }
  }
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: ServiceCtrlHandler: Exit\n");
}

int wmain() {
  // Logging goes to standard output from here on, before anything else runs.
  logger().log_file = stdout;
  logger().LOG_LEVEL.store(kServiceLogLevel);
  // Problems found in the settings file are only logged; startup continues.
  for (const std::string& problem : settings_file_problems()) LOG_ERR("%s\n", problem.c_str());
  // Runs before the dispatcher starts, so ServiceMain and the worker see the endpoint names.
  install_deskphone_endpoint_names(usb_vendor_id());
  ZeltoService service;
  // When the dispatcher returns, ServiceMain has finished and the service object holds its final
  // failure and text.
  if (!platform::start_service_ctrl_dispatcher(kZeltoServiceName, [&service] { ServiceMain(service); })) {
    const platform::Dword error = platform::get_last_error();
    LOG_ERR("Corvala Zelto Service: Main: StartServiceCtrlDispatcher returned error\n");
    report_startup_failure("cannot start as a service: " + platform::error_message(error));
    // This path returns the raw system error, not exit_code_for's mapping.
    return static_cast<int>(error);
  }
  log_msg(ZELTO_DBG_WRN, "Corvala Zelto Service: Main: Exit\n");
  // The text is printed only when the worker recorded one, which happens on a failed start.
  if (const std::string what = service.failure_text(); !what.empty()) report_startup_failure(what);
  return exit_code_for(service.failure());
}

}  // namespace service
