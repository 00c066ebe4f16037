#include "platform/os/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/os/paths.h"

namespace platform {

namespace {

constexpr std::string_view kNamespacePrefixes[] = {"Global\\", "Local\\"};
constexpr std::string_view kLockSuffix = ".lock";
// In the machine's runtime folder every user may take a lock: the folder is world-writable with
// the sticky bit, the files world-readable and writable so that a lock file left by one user can
// be opened by another. In the session's own runtime folder nobody else has any business.
constexpr unsigned kRuntimeDirMode = 0755;
constexpr unsigned kLockDirMode = 01777;
constexpr mode_t kLockFileMode = 0666;
constexpr unsigned kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// The lock file's name for a mutex name, or "" when the name cannot be a file name.
std::string file_name_for(std::string_view name) {
  for (std::string_view prefix : kNamespacePrefixes) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return std::string();
  }
  return std::string(name) + std::string(kLockSuffix);
}

// Opens the lock file, making it only when it is not there yet. A file that exists is opened
// without O_CREAT: in the shared sticky folder the kernel refuses O_CREAT on another user's file
// when fs.protected_regular is set (systemd's default), although opening it plainly is allowed.
int open_lock_file(const std::string& path, mode_t mode) {
  for (;;) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    // Another program made it in between (nobody removes it: the folder is sticky): open that one.
  }
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      already_existed_(std::exchange(other.already_existed_, false)),
      error_(std::exchange(other.error_, 0)),
      failed_path_(std::move(other.failed_path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    already_existed_ = std::exchange(other.already_existed_, false);
    error_ = std::exchange(other.error_, 0);
    failed_path_ = std::move(other.failed_path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

InstanceLock InstanceLock::create(std::string_view name) {
  InstanceLock lock;
  std::string file = file_name_for(name);
  if (file.empty()) {
    lock.error_ = kErrorInvalidParameter;
    set_last_error(lock.error_);
    return lock;
  }
  const bool own = paths::user_runtime_is_private();
  const std::string runtime = paths::user_runtime_dir();
  const std::string locks = paths::user_lock_dir();
  int err = paths::make_dirs(runtime, own ? kPrivateDirMode : kRuntimeDirMode);
  if (err != 0) lock.failed_path_ = runtime;
  if (err == 0) {
    err = paths::make_dirs(locks, own ? kPrivateDirMode : kLockDirMode);
    if (err != 0) lock.failed_path_ = locks;
  }
  if (err != 0) {
    lock.error_ = error_from_errno(err);
    set_last_error(lock.error_);
    return lock;
  }
  std::string path = locks + "/" + file;
  const mode_t file_mode = own ? kPrivateFileMode : kLockFileMode;
  // Read access is enough for flock, so a file another user created stays usable.
  int fd = open_lock_file(path, file_mode);
  if (fd < 0) {
    lock.error_ = error_from_errno(errno);
    lock.failed_path_ = path;
    set_last_error(lock.error_);
    return lock;
  }
  // The umask narrowed the mode; only the owner can widen it again, so a failure is expected
  // when the file belongs to someone else.
  (void)fchmod(fd, file_mode);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    lock.fd_ = fd;
  } else if (errno == EWOULDBLOCK) {
    close(fd);
    lock.already_existed_ = true;
    lock.error_ = kErrorAlreadyExists;
  } else {
    lock.error_ = error_from_errno(errno);
    lock.failed_path_ = path;
    close(fd);
  }
  set_last_error(lock.error_);
  return lock;
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

}  // namespace platform
