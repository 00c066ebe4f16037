#include "common/settings.h"

#include <atomic>

#include "platform/os/paths.h"

namespace {

const Settings initial_settings{};
// Written before threads start (or between tests); the atomic keeps a test's installation visible
// to threads it starts afterwards without relying on that order alone.
std::atomic<const Settings*> installed{nullptr};

}  // namespace

const Settings& settings() {
  const Settings* s = installed.load(std::memory_order_acquire);
  return s != nullptr ? *s : initial_settings;
}

void install_settings(const Settings* s) { installed.store(s, std::memory_order_release); }

const Settings* installed_settings() { return installed.load(std::memory_order_acquire); }

std::string install_folder() {
  std::string folder = settings().install_path;
  if (folder.empty() || folder.front() != '/') folder = platform::paths::executable_dir() + "/" + folder;
  if (folder.back() != '/') folder += '/';
  return folder;
}
