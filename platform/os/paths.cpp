#include "platform/os/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::paths {

namespace {

constexpr const char* kRootVariable = "ZELTO_ROOT";
constexpr const char* kHomeVariable = "HOME";
constexpr const char* kLocalAppDataVariable = "LOCALAPPDATA";
constexpr const char* kStateHomeVariable = "XDG_STATE_HOME";
constexpr const char* kConfigHomeVariable = "XDG_CONFIG_HOME";
constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
// The defaults of the XDG base folders below the home folder.
constexpr const char* kStateHomeDefault = "/.local/state";
constexpr const char* kConfigHomeDefault = "/.config";
constexpr const char* kAppFolder = "/corvala";
constexpr const char* kLockFolder = "/locks";
// Without a session runtime folder each user has a folder of its own below this shared one,
// which is every user's to make a folder in and, sticky, no user's to remove another's.
constexpr const char* kUsersFolder = "/users";
constexpr unsigned kUsersFolderMode = 01777;
constexpr unsigned kUserFolderMode = 0700;
// Bits that would let anyone but the owner in.
constexpr unsigned kOthersBits = 077;
constexpr const char* kSelfExe = "/proc/self/exe";
// Modes that mkdir(2) honours; the rest of `mode` is ignored.
constexpr unsigned kModeBits = 07777;
// getpwuid_r's buffer when sysconf gives no hint.
constexpr size_t kPasswdBufferDefault = 4096;
constexpr size_t kPathBufferStart = 256;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string home_from_passwd() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : kPasswdBufferDefault);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::string();
    return std::string(found->pw_dir);
  }
}

// An XDG base folder from its variable; the XDG rules ignore a value that is not absolute.
std::string xdg_folder(const char* variable) {
  std::string v = env_or_empty(variable);
  if (v.empty() || v.front() != '/') return std::string();
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  return v;
}

// The home folder as a prefix: "" for "/", so that "/.config" does not become "//.config".
std::string home_prefix() {
  std::string h = home_dir();
  if (h == "/") h.clear();
  return h;
}

// Creates one folder. `created` tells whether it was made here (so its mode is ours to set).
int make_one_dir(const std::string& dir, unsigned mode, bool& created) {
  created = false;
  if (mkdir(dir.c_str(), mode & kModeBits) == 0) {
    created = true;
    return 0;
  }
  int err = errno;
  if (err != EEXIST) return err;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::string root() {
  std::string r = env_or_empty(kRootVariable);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string home_dir() {
  std::string h = env_or_empty(kHomeVariable);
  if (h.empty()) h = home_from_passwd();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

std::string machine_config_dir() { return root() + "/etc" + kAppFolder; }
std::string machine_registry_file() { return machine_config_dir() + "/machine.reg"; }
std::string runtime_dir() { return root() + "/run" + kAppFolder; }
std::string lock_dir() { return runtime_dir() + kLockFolder; }
std::string device_nodes_dir() { return runtime_dir() + "/devices"; }

std::string user_config_dir() {
  std::string base = xdg_folder(kConfigHomeVariable);
  if (base.empty()) base = home_prefix() + kConfigHomeDefault;
  return base + kAppFolder;
}

std::optional<std::string> local_app_data() {
  // Windows has no empty variables: an empty value counts as unset. Any other value is taken as
  // it stands; the callers measure it against their buffers.
  if (const char* v = std::getenv(kLocalAppDataVariable); v != nullptr && *v != '\0') return std::string(v);
  std::string base = xdg_folder(kStateHomeVariable);
  if (!base.empty()) return base;
  if (home_dir().empty()) return std::nullopt;
  return home_prefix() + kStateHomeDefault;
}

bool user_runtime_is_private() { return !xdg_folder(kRuntimeDirVariable).empty(); }

std::string user_runtime_dir() {
  const std::string session = xdg_folder(kRuntimeDirVariable);
  return session.empty() ? runtime_dir() : session + kAppFolder;
}

std::string user_lock_dir() { return user_runtime_dir() + kLockFolder; }

std::string user_files_dir() {
  if (user_runtime_is_private()) return user_runtime_dir();
  return runtime_dir() + kUsersFolder + "/" + std::to_string(geteuid());
}

int make_user_files_dir() {
  const std::string dir = user_files_dir();
  if (user_runtime_is_private()) return make_dirs(dir, kUserFolderMode);
  if (int err = make_dirs(runtime_dir() + kUsersFolder, kUsersFolderMode)) return err;
  if (mkdir(dir.c_str(), kUserFolderMode) != 0 && errno != EEXIST) return errno;
  // Another user may have made the name first: only a folder of this user's, closed to others,
  // is used.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & kOthersBits) != 0) return EPERM;
  return 0;
}

std::string user_registry_file() { return user_config_dir() + "/user.reg"; }

std::string executable_dir() {
  std::vector<char> buf(kPathBufferStart);
  for (;;) {
    ssize_t n = readlink(kSelfExe, buf.data(), buf.size());
    if (n < 0) return ".";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string exe(buf.data(), static_cast<size_t>(n));
      size_t slash = exe.rfind('/');
      if (slash == std::string::npos) return ".";
      return slash == 0 ? std::string("/") : exe.substr(0, slash);
    }
    buf.resize(buf.size() * 2);
  }
}

int make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return ENOENT;
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;  // repeated or trailing slash
    std::string dir = path.substr(0, end);
    bool created = false;
    if (int err = make_one_dir(dir, mode, created)) return err;
    // mkdir masks the mode with the umask and drops the sticky bit on some file systems; the
    // caller asked for exactly this mode (the lock folder must be 01777).
    if (created && chmod(dir.c_str(), mode & kModeBits) != 0) return errno;
  }
  return 0;
}

}  // namespace platform::paths
