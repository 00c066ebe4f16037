#pragma once
// Where the program's files live. Every machine-level path hangs below one root, moved by the
// environment variable ZELTO_ROOT (default "/"), so that tests and the demo run in a temporary
// folder. Per-user paths follow the Windows variable where it is set and the XDG base folders
// otherwise: LOCALAPPDATA or $XDG_STATE_HOME (~/.local/state), $XDG_CONFIG_HOME (~/.config) for
// the per-user store, $XDG_RUNTIME_DIR for what lives only as long as the session.
#include <optional>
#include <string>

namespace platform::paths {

std::string root();                   // ZELTO_ROOT without a trailing slash ("" for "/")
std::string machine_config_dir();     // <root>/etc/corvala
std::string machine_registry_file();  // <root>/etc/corvala/machine.reg   (HKEY_LOCAL_MACHINE)
std::string runtime_dir();            // <root>/run/corvala
std::string lock_dir();               // <root>/run/corvala/locks
std::string device_nodes_dir();       // <root>/run/corvala/devices
std::string home_dir();               // $HOME, else the password database's home of the user
std::string user_config_dir();        // $XDG_CONFIG_HOME/corvala, default $HOME/.config/corvala
std::string user_registry_file();     // <user_config_dir>/user.reg         (HKEY_CURRENT_USER)
// The per-user local application data: LOCALAPPDATA when set, else $XDG_STATE_HOME, else
// $HOME/.local/state; nullopt when none of them names a folder (no home either).
std::optional<std::string> local_app_data();
// Per-user runtime files (the instance lock, the UI trace): $XDG_RUNTIME_DIR/corvala when the
// session has a runtime folder, else the machine runtime folder, shared by every user.
std::string user_runtime_dir();
std::string user_lock_dir();  // <user_runtime_dir>/locks
// Per-user runtime files other than the instance lock (the UI trace): the session's runtime
// folder, or without one the user's own folder below the machine's, <runtime_dir>/users/<uid>,
// the replacement XDG asks for: a folder of the user's that nobody else reaches.
std::string user_files_dir();
// Makes user_files_dir() (0700). Returns 0 or an errno value; EPERM for a folder at that name
// that is not this user's or that others may reach, which is left as it is.
int make_user_files_dir();
bool user_runtime_is_private();  // whether user_runtime_dir() is the session's own
std::string executable_dir();    // the folder of the running program

// mkdir -p with the given mode for the folders it creates. Returns 0 or an errno value.
int make_dirs(const std::string& path, unsigned mode = 0755);

}  // namespace platform::paths
