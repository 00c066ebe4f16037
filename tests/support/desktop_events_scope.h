#pragma once
// A test's own shell (tests/support/test_shell.h) whose desktop events are the session's shell
// events while the scope lives, as the program installs them at start-up. Declare it after the
// scopes of what the shell is wired around. Before it lets its events go it waits for every
// worker started meanwhile, as an installed scope does.
#include "common/shell_events.h"
#include "platform/os/thread.h"
#include "tests/support/installed_scope.h"
#include "tests/support/test_shell.h"

class DesktopEventsScope {
 public:
  DesktopEventsScope() : previous_(zelto::common::installed_shell_events()), mark_(platform::worker_start_mark()) {
    zelto::common::install_shell_events(&held_.events);
  }
  ~DesktopEventsScope() {
    wait_for_scope_workers(mark_);
    zelto::common::install_shell_events(previous_);
  }
  DesktopEventsScope(const DesktopEventsScope&) = delete;
  DesktopEventsScope& operator=(const DesktopEventsScope&) = delete;

  TestShell& operator*() { return held_; }
  TestShell* operator->() { return &held_; }

 private:
  TestShell held_;
  zelto::common::ShellEvents* previous_;
  platform::WorkerMark mark_;
};
