#pragma once
// A fresh object installed as the program's instance of something (its settings, its shell
// events) while the scope lives; the instance installed before comes back after.
//
// Any worker started while the scope lives may reach the object through the program's accessors,
// also one that a bounded join left behind or one that has not even begun to run yet. The scope
// therefore waits, before it lets the object go, until every such worker has ended: it names those
// it still waits for after a while, so that a test that leaves a thread behind shows which one.
#include <cstdio>
#include <string>

#include "platform/os/thread.h"

// Waits until every worker started since `mark` has ended, naming those it still waits for after a
// while.
inline void wait_for_scope_workers(platform::WorkerMark mark) {
  constexpr platform::Dword kNameStragglersAfterMs = 20000;
  if (platform::wait_for_workers_since(mark, kNameStragglersAfterMs)) return;
  for (const std::string& name : platform::workers_running_since(mark)) {
    std::fprintf(stderr, "test scope: still waiting for worker \"%s\" to end\n", name.c_str());
  }
  platform::wait_for_workers_since(mark, platform::kInfinite);
}

template <typename Held, typename Installed, Installed* (*current)(), void (*install)(Installed*)>
class InstalledScope {
 public:
  InstalledScope() : previous_(current()), mark_(platform::worker_start_mark()) { install(&held_); }
  ~InstalledScope() {
    wait_for_scope_workers(mark_);
    install(previous_);
  }
  InstalledScope(const InstalledScope&) = delete;
  InstalledScope& operator=(const InstalledScope&) = delete;

  Held& operator*() { return held_; }
  Held* operator->() { return &held_; }

 private:
  Held held_;
  Installed* previous_;
  platform::WorkerMark mark_;
};
