#pragma once
// Where the program's files live. Every machine-level path hangs below one root, moved by the
// environment variable ZELTO_ROOT (default "/"), so that tests and the demo run in a temporary
// folder. Per-user paths follow HOME (and LOCALAPPDATA where the caller reads it).
#include <string>

namespace platform::paths {

std::string root();                    // ZELTO_ROOT without a trailing slash ("" for "/")
std::string machine_config_dir();      // <root>/etc/corvala
std::string machine_registry_file();   // <root>/etc/corvala/machine.reg   (HKEY_LOCAL_MACHINE)
std::string runtime_dir();             // <root>/run/corvala
std::string lock_dir();                // <root>/run/corvala/locks
std::string device_nodes_dir();        // <root>/run/corvala/devices
std::string home_dir();                // $HOME, else the password database's home of the user
std::string user_config_dir();         // $HOME/.config/corvala
std::string user_registry_file();      // $HOME/.config/corvala/user.reg    (HKEY_CURRENT_USER)
std::string executable_dir();          // the folder of the running program

// mkdir -p with the given mode for the folders it creates. Returns 0 or an errno value.
int make_dirs(const std::string& path, unsigned mode = 0755);

}  // namespace platform::paths
