#include "common/program.h"

#include "common/installed_instance.h"

namespace {

Program process_program;
constinit InstalledInstance<Program> installed{process_program};

}  // namespace

Program::Program()
    : app_stopping_(platform::create_event("", platform::ResetMode::Manual, false)),
      signal_exit_event_(platform::create_event("", platform::ResetMode::Manual, false)) {}

void Program::clear_app_running() {
  app_running.store(0);
  if (app_stopping_) app_stopping_->set();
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
