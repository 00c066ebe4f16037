#include "platform/os/global_objects.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/fault.h"
#include "platform/os/paths.h"

namespace platform {

namespace {

constexpr std::string_view kNamespacePrefixes[] = {"Global\\", "Local\\"};
constexpr std::string_view kSystemSharedDir = "/dev/shm";
constexpr std::string_view kEventFilePrefix = "sem.";
// Only made below a moved machine root (a test root); the system folder always exists.
constexpr unsigned kSharedDirMode = 0755;
// Until the object is complete, only its creator may touch the file; the asked mode comes last,
// so an opener that passes the mode check finds a sized, initialised object.
constexpr mode_t kCreateMode = 0600;
constexpr unsigned kPermissionBits = 07777;
constexpr int64_t kNsPerSecond = 1000000000;

constexpr std::string_view kMappingCreateFault = "global_mapping_create";
constexpr std::string_view kMappingMapFault = "global_mapping_map";
constexpr std::string_view kEventCreateFault = "global_event_create";
// What a failed create reports: the caller may not create objects in the shared namespace.
constexpr Dword kCreateFaultError = kErrorAccessDenied;
constexpr Dword kMapFaultError = kErrorNotEnoughMemory;

void fail(Dword code, Dword* error) {
  set_last_error(code);
  if (error != nullptr) *error = code;
}

// The file name of a named object, or "" when the name cannot be one file of the shared folder.
std::string base_name(std::string_view name) {
  for (std::string_view prefix : kNamespacePrefixes) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::string();
  }
  return std::string(name);
}

std::string path_in_shared_dir(const std::string& file) {
  return file.empty() ? std::string() : global_objects_dir() + "/" + file;
}

std::string event_file(std::string_view name) {
  std::string base = base_name(name);
  return base.empty() ? base : std::string(kEventFilePrefix) + base;
}

// A file made by create_file and not yet published: still 0600, mapped, descriptor open.
struct NewFile {
  std::string path;
  std::size_t size = 0;
  int fd = -1;
  void* view = nullptr;
};

void discard(NewFile& file) {
  if (file.view != nullptr) ::munmap(file.view, file.size);
  if (file.fd >= 0) ::close(file.fd);
  ::unlink(file.path.c_str());
}

// Makes `path` afresh (a stale file of that name is removed first), sized and mapped shared.
// False (error set, nothing left behind) when it cannot.
bool create_file(const std::string& path, std::size_t size, bool may_fault_map, NewFile* out,
                 Dword* error, bool* map_failed) {
  if (path.empty()) {
    fail(kErrorInvalidParameter, error);
    return false;
  }
  if (!paths::root().empty()) {
    int err = paths::make_dirs(global_objects_dir(), kSharedDirMode);
    if (err != 0) {
      fail(error_from_errno(err), error);
      return false;
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail(error_from_errno(errno), error);
    return false;
  }
  NewFile file;
  file.path = path;
  file.size = size;
  file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
  if (file.fd < 0) {
    fail(error_from_errno(errno), error);
    return false;
  }
  Dword code = kErrorSuccess;
  if (::ftruncate(file.fd, static_cast<off_t>(size)) != 0) {
    code = error_from_errno(errno);
  } else if (may_fault_map && take_fault(kMappingMapFault)) {
    code = kMapFaultError;
    *map_failed = true;
  } else {
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (view == MAP_FAILED) {
      code = error_from_errno(errno);
      *map_failed = true;
    } else {
      file.view = view;
    }
  }
  if (code != kErrorSuccess) {
    discard(file);
    fail(code, error);
    return false;
  }
  *out = file;
  return true;
}

// Gives an initialised new file its group and final mode (on the descriptor, so the umask plays
// no part) and closes the descriptor; the view stays. False (error set, file gone) when it cannot.
bool publish(NewFile& file, const GlobalAccess& access, Dword* error) {
  Dword code = kErrorSuccess;
  if (access.group != static_cast<gid_t>(-1) &&
      ::fchown(file.fd, static_cast<uid_t>(-1), access.group) != 0) {
    code = error_from_errno(errno);
  } else if (::fchmod(file.fd, static_cast<mode_t>(access.mode & kPermissionBits)) != 0) {
    code = error_from_errno(errno);
  }
  if (code != kErrorSuccess) {
    discard(file);
    fail(code, error);
    return false;
  }
  ::close(file.fd);
  file.fd = -1;
  return true;
}

// Opens an object the other side made, only when the file itself can be trusted. Returns the
// view or nullptr (error set).
void* open_file_view(const std::string& path, std::size_t size, unsigned expected_mode, Dword* error,
                     bool* map_failed) {
  if (path.empty()) {
    fail(kErrorInvalidParameter, error);
    return nullptr;
  }
  // O_NONBLOCK: a FIFO planted under the name must not hang the opener before the checks.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A symbolic link or a folder stands where the object should be: not the object.
    const int err = errno;
    fail(err == ELOOP || err == EISDIR ? kErrorAccessDenied : error_from_errno(err), error);
    return nullptr;
  }
  struct stat st {};
  Dword code = kErrorSuccess;
  if (::fstat(fd, &st) != 0) {
    code = error_from_errno(errno);
  } else if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
             (st.st_mode & kPermissionBits) != (expected_mode & kPermissionBits) ||
             (st.st_mode & S_IRWXO) != 0 || st.st_size != static_cast<off_t>(size)) {
    code = kErrorAccessDenied;
  } else if (take_fault(kMappingMapFault)) {
    code = kMapFaultError;
    *map_failed = true;
  }
  void* view = MAP_FAILED;
  if (code == kErrorSuccess) {
    view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      code = error_from_errno(errno);
      *map_failed = true;
    }
  }
  ::close(fd);
  if (code != kErrorSuccess) {
    fail(code, error);
    return nullptr;
  }
  return view;
}

}  // namespace

std::string global_objects_dir() {
  std::string root = paths::root();
  return root.empty() ? std::string(kSystemSharedDir) : root + std::string(kSystemSharedDir);
}

std::string global_mapping_path(std::string_view name) { return path_in_shared_dir(base_name(name)); }

std::string global_event_path(std::string_view name) { return path_in_shared_dir(event_file(name)); }

// ---- mapping ----

GlobalMapping::~GlobalMapping() { ::munmap(data_, size_); }

std::unique_ptr<GlobalMapping> GlobalMapping::create(std::string_view name, std::size_t size,
                                                     const GlobalAccess& access, Dword* error,
                                                     bool* map_failed) {
  bool ignored = false;
  if (map_failed == nullptr) map_failed = &ignored;
  *map_failed = false;
  if (size == 0) {
    fail(kErrorInvalidParameter, error);
    return nullptr;
  }
  if (take_fault(kMappingCreateFault)) {
    fail(kCreateFaultError, error);
    return nullptr;
  }
  NewFile file;
  if (!create_file(global_mapping_path(name), size, true, &file, error, map_failed)) return nullptr;
  if (!publish(file, access, error)) return nullptr;
  void* view = file.view;
  fail(kErrorSuccess, error);
  return std::unique_ptr<GlobalMapping>(new GlobalMapping(static_cast<uint8_t*>(view), size));
}

std::unique_ptr<GlobalMapping> GlobalMapping::open(std::string_view name, std::size_t size,
                                                   unsigned expected_mode, Dword* error,
                                                   bool* map_failed) {
  bool ignored = false;
  if (map_failed == nullptr) map_failed = &ignored;
  *map_failed = false;
  if (size == 0) {
    fail(kErrorInvalidParameter, error);
    return nullptr;
  }
  void* view = open_file_view(global_mapping_path(name), size, expected_mode, error, map_failed);
  if (view == nullptr) return nullptr;
  fail(kErrorSuccess, error);
  return std::unique_ptr<GlobalMapping>(new GlobalMapping(static_cast<uint8_t*>(view), size));
}

void GlobalMapping::remove(std::string_view name) {
  std::string path = global_mapping_path(name);
  if (!path.empty()) ::unlink(path.c_str());
}

// ---- event ----

// The semaphore carries wake-ups; `signalled` is the event's state. A set posts only when it
// turns the state on, so setting a set event never counts up; a waiter owns the signal only when
// it turns the state off. A wake-up whose signal another waiter took (a fast waiter that never
// slept) is left over in the semaphore and only makes a later waiter look once more.
struct GlobalEvent::Shared {
  sem_t wakeups;
  std::atomic<uint32_t> signalled;
};

// The state word is shared with other processes: it must be a plain lock-free word.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

namespace {

constexpr uint32_t kClear = 0;
constexpr uint32_t kSignalled = 1;

// Waits for the next wake-up until `deadline` (CLOCK_MONOTONIC), or for ever without one.
// 0 on a wake-up, else an errno value (ETIMEDOUT at the deadline).
int next_wakeup(sem_t* sem, const timespec* deadline) {
  for (;;) {
    int rc = deadline != nullptr ? ::sem_clockwait(sem, CLOCK_MONOTONIC, deadline) : ::sem_wait(sem);
    if (rc == 0) return 0;
    // A signal handler ran: the deadline is absolute, so the wait goes on for what is left.
    if (errno != EINTR) return errno;
  }
}

timespec deadline_after(int64_t ns) {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t total = static_cast<int64_t>(now.tv_nsec) + ns % kNsPerSecond;
  timespec at {};
  at.tv_sec = now.tv_sec + static_cast<time_t>(ns / kNsPerSecond + total / kNsPerSecond);
  at.tv_nsec = static_cast<long>(total % kNsPerSecond);
  return at;
}

}  // namespace

GlobalEvent::~GlobalEvent() {
  // No sem_destroy: other processes still use the semaphore; it ends with the last mapping.
  ::munmap(shared_, sizeof(Shared));
}

std::unique_ptr<GlobalEvent> GlobalEvent::create(std::string_view name, const GlobalAccess& access,
                                                 Dword* error) {
  if (take_fault(kEventCreateFault)) {
    fail(kCreateFaultError, error);
    return nullptr;
  }
  NewFile file;
  bool map_failed = false;
  if (!create_file(global_event_path(name), sizeof(Shared), false, &file, error, &map_failed)) {
    return nullptr;
  }
  auto* shared = new (file.view) Shared;
  shared->signalled.store(kClear);
  if (::sem_init(&shared->wakeups, 1, 0) != 0) {
    Dword code = error_from_errno(errno);
    discard(file);
    fail(code, error);
    return nullptr;
  }
  if (!publish(file, access, error)) return nullptr;
  fail(kErrorSuccess, error);
  return std::unique_ptr<GlobalEvent>(new GlobalEvent(shared));
}

std::unique_ptr<GlobalEvent> GlobalEvent::open(std::string_view name, unsigned expected_mode, Dword* error) {
  bool map_failed = false;
  void* view = open_file_view(global_event_path(name), sizeof(Shared), expected_mode, error, &map_failed);
  if (view == nullptr) return nullptr;
  fail(kErrorSuccess, error);
  return std::unique_ptr<GlobalEvent>(new GlobalEvent(static_cast<Shared*>(view)));
}

void GlobalEvent::remove(std::string_view name) {
  std::string path = global_event_path(name);
  if (!path.empty()) ::unlink(path.c_str());
}

void GlobalEvent::set() {
  if (shared_->signalled.exchange(kSignalled) == kClear) ::sem_post(&shared_->wakeups);
}

void GlobalEvent::reset() {
  // Wake-ups go first: one posted by a set that lands in between stays, which is harmless, while
  // clearing the state first could drain the wake-up of a newer set that a sleeper needs.
  while (::sem_trywait(&shared_->wakeups) == 0) {
  }
  shared_->signalled.store(kClear);
}

Dword GlobalEvent::wait(Dword timeout_ms) {
  const bool infinite = timeout_ms == kInfinite;
  timespec deadline {};
  if (!infinite) deadline = deadline_after(clock().real_wait_ns(timeout_ms));
  for (;;) {
    if (shared_->signalled.exchange(kClear) == kSignalled) return kWaitObject0;
    int err = next_wakeup(&shared_->wakeups, infinite ? nullptr : &deadline);
    if (err == 0) continue;
    if (err != ETIMEDOUT) {
      set_last_error(error_from_errno(err));
      return kWaitFailed;
    }
    // A set that raced the deadline still counts.
    if (shared_->signalled.exchange(kClear) == kSignalled) return kWaitObject0;
    clock().expire_wait(timeout_ms);
    return kWaitTimeout;
  }
}

}  // namespace platform
