/*
 * Holds the program's settings. A process-lifetime instance at initial values serves until
 * install_settings puts another in place, and install_folder turns the Path setting into a folder
 * ending in '/'.
 */
#include "common/settings.h"

#include "common/installed_instance.h"
#include "platform/os/paths.h"

namespace zelto::common {

namespace {

const ProcessLifetime<Settings> initial_settings;
constinit InstalledInstance<const Settings> installed{initial_settings.value};

}  // namespace

const Settings& settings() { return installed.get(); }

void install_settings(const Settings* s) { installed.install(s); }

const Settings* installed_settings() { return installed.installed(); }

std::string install_folder(const Settings& config) {
  std::string folder = config.install_path;
  // An empty or relative Path goes under the executable's folder. "bin" under /opt/z gives
  // /opt/z/bin/, and an empty Path gives /opt/z/.
  if (folder.empty() || folder.front() != '/') folder = platform::paths::executable_dir() + "/" + folder;
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace zelto::common
