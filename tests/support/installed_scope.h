#pragma once
// A fresh object installed as the program's instance of something (its settings, its shell
// events) while the scope lives; the instance installed before comes back after.
template <typename Held, typename Installed, Installed* (*current)(), void (*install)(Installed*)>
class InstalledScope {
 public:
  InstalledScope() : previous_(current()) { install(&held_); }
  ~InstalledScope() { install(previous_); }
  InstalledScope(const InstalledScope&) = delete;
  InstalledScope& operator=(const InstalledScope&) = delete;

  Held& operator*() { return held_; }
  Held* operator->() { return &held_; }

 private:
  Held held_;
  Installed* previous_;
};
