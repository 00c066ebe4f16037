#include "platform/spawn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
constexpr int kExecFailed = 127;
}

Dword spawn_detached(const std::string& path, const std::vector<std::string>& args) {
  if (path.empty() || path.front() != '/') {
    set_last_error(kErrorFileNotFound);
    return kErrorFileNotFound;
  }
  // What ShellExecute would report for a missing handler, found before anything is started.
  if (::access(path.c_str(), X_OK) != 0) {
    Dword err = error_from_errno(errno);
    set_last_error(err);
    return err;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Double fork: the intermediate child ends at once and is reaped here, so the program itself is
  // adopted by init and never becomes our zombie. Only async-signal-safe calls follow the forks.
  pid_t child = ::fork();
  if (child < 0) {
    Dword err = error_from_errno(errno);
    set_last_error(err);
    return err;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(kExecFailed);
    }
    ::_exit(grandchild < 0 ? kExecFailed : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    set_last_error(kErrorNotEnoughMemory);
    return kErrorNotEnoughMemory;
  }
  return kErrorSuccess;
}

}  // namespace platform
