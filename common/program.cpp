/*
 * Holds the process-long program. stop clears the run flag, sets the stop event and then calls the
 * installed reactions, and pause waits on that event so that a stop cuts it short.
 */
#include "common/program.h"

#include "common/installed_instance.h"
#include "platform/os/clock.h"

namespace zelto::common {

namespace {

// Not constinit, since the constructor creates events; the union still keeps the program from ever
// being destroyed.
ProcessLifetime<Program> process_program;
constinit InstalledInstance<Program> installed{process_program.value};

}  // namespace

Program::Program()
    : app_stopping_(platform::create_event(platform::ResetMode::Manual, false)),
      signal_exit_event_(platform::create_event(platform::ResetMode::Manual, false)) {}

StopResult Program::stop(StopWakes wakes) {
  // The flag before the event: a thread the event wakes must already see that no next session
  // follows.
  app_running.store(0);
  if (app_stopping_) app_stopping_->set();
  StopResult result;
  StopReactions* r = reactions_.load();
  // A WaitsOnly stop, or one with no reactions installed, reports kick_error 0 and released true.
  if (wakes == StopWakes::WaitsOnly || r == nullptr) return result;
  result.kick_error = r->kick_session();
  result.released = r->release_waiting_session(*this);
  return result;
}

bool Program::pause(platform::Dword ms) const {
  // Without a stop event the full pause is slept. Any wait result other than the event being
  // signalled falls through to the flag.
  if (!app_stopping_) {
    platform::sleep_ms(ms);
  } else if (platform::wait_one(*app_stopping_, ms) == platform::kWaitObject0) {
    return true;
  }
  return app_running.load() == 0;
}

StopResult Program::stop_on_signal() {
  raise_signal_exit();
  return stop();
}

void Program::raise_signal_exit() {
  signal_exit.store(1);
  if (signal_exit_event_) signal_exit_event_->set();
}

void Program::clear_signal_exit() {
  signal_exit.store(0);
  if (signal_exit_event_) signal_exit_event_->reset();
}

Program& program() { return installed.get(); }

void install_program(Program* p) { installed.install(p); }

Program* installed_program() { return installed.installed(); }

}  // namespace zelto::common
