#pragma once
// A fresh settings object for one test: installed as the program's settings while the scope lives,
// the one installed before comes back after it.
#include "common/settings.h"

class SettingsScope {
 public:
  SettingsScope() : previous_(installed_settings()) { install_settings(&values_); }
  ~SettingsScope() { install_settings(previous_); }
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

  Settings& operator*() { return values_; }
  Settings* operator->() { return &values_; }

 private:
  Settings values_;
  const Settings* previous_;
};
