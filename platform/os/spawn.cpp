#include "platform/os/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
constexpr int kExecFailed = 127;
constexpr const char* kNullDevice = "/dev/null";

Dword failed(int err) {
  Dword code = error_from_errno(err);
  set_last_error(code);
  return code;
}

// In the started program: descriptor `from` of ours becomes its descriptor `to`. dup2 leaves a
// descriptor that is already in place as it is, close-on-exec flag included, so that flag is
// cleared by hand there. Async-signal-safe.
bool hand_down(int from, int to) {
  if (from == to) {
    int flags = ::fcntl(to, F_GETFD);
    return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(from, to) == to;
}

Dword spawn(const std::string& path, const std::vector<std::string>& args, const StdHandles* std_handles) {
  if (path.empty() || path.front() != '/') {
    set_last_error(kErrorFileNotFound);
    return kErrorFileNotFound;
  }
  // What ShellExecute would report for a missing handler, found before anything is started.
  if (::access(path.c_str(), X_OK) != 0) return failed(errno);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Every standard descriptor is set in the program when handles are given; the ones not given
  // lead to /dev/null, opened here because nothing but async-signal-safe calls may follow fork.
  int null_fd = -1;
  int wanted[3] = {kNoStdHandle, kNoStdHandle, kNoStdHandle};
  if (std_handles != nullptr) {
    wanted[STDIN_FILENO] = std_handles->input;
    wanted[STDOUT_FILENO] = std_handles->output;
    wanted[STDERR_FILENO] = std_handles->error;
    null_fd = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return failed(errno);
    for (int& fd : wanted) {
      if (fd == kNoStdHandle) fd = null_fd;
    }
  }

  // Double fork: the intermediate child ends at once and is reaped here, so the program itself is
  // adopted by init and never becomes our zombie. Only async-signal-safe calls follow the forks.
  pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    if (null_fd >= 0) ::close(null_fd);
    return failed(err);
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (std_handles != nullptr) {
        // A handle that is itself one of our standard descriptors, bound for another number, is
        // first moved out of the way, so that setting one number cannot overwrite it.
        for (int to = STDIN_FILENO; to <= STDERR_FILENO; ++to) {
          if (wanted[to] <= STDERR_FILENO && wanted[to] != to) {
            wanted[to] = ::fcntl(wanted[to], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (wanted[to] < 0) ::_exit(kExecFailed);
          }
        }
        for (int to = STDIN_FILENO; to <= STDERR_FILENO; ++to) {
          if (!hand_down(wanted[to], to)) ::_exit(kExecFailed);
        }
      }
      ::execv(argv[0], argv.data());
      ::_exit(kExecFailed);
    }
    ::_exit(grandchild < 0 ? kExecFailed : 0);
  }
  if (null_fd >= 0) ::close(null_fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    set_last_error(kErrorNotEnoughMemory);
    return kErrorNotEnoughMemory;
  }
  return kErrorSuccess;
}

}  // namespace

Dword spawn_detached(const std::string& path, const std::vector<std::string>& args) {
  return spawn(path, args, nullptr);
}

Dword spawn_detached(const std::string& path, const std::vector<std::string>& args, const StdHandles& std_handles) {
  return spawn(path, args, &std_handles);
}

}  // namespace platform
