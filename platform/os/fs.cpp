/*
 * Wraps POSIX file calls so that each one reports its outcome as a Windows-style code through
 * set_last_error, with the fail helper converting errno. Calls that return a descriptor, size or
 * stream give kNoFile, kInvalidFileSize or nullptr when they fail.
 */
#include "platform/os/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "platform/os/paths.h"

namespace platform::fs {

namespace {
// Opens of a file that keeps being removed and created by someone else before we give up.
constexpr int kCreateOrOpenRounds = 3;

Dword fail(int err) {
  Dword code = error_from_errno(err);
  set_last_error(code);
  return code;
}
}  // namespace

int create_or_open(const std::string& path, unsigned mode) {
  // Creating exclusively first is what tells a new file from one that was there; a file removed
  // between the two opens is created on the next round.
  int err = 0;
  for (int round = 0; round < kCreateOrOpenRounds; ++round) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      set_last_error(kErrorSuccess);
      return fd;
    }
    err = errno;
    // Any error other than EEXIST ends the loop. EEXIST means the file is already there, so it is
    // opened without creating it.
    if (err != EEXIST) break;
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      set_last_error(kErrorAlreadyExists);
      return fd;
    }
    err = errno;
    // ENOENT here means the file was removed after the exclusive create failed, so the next round
    // creates it again. After three such rounds, the last errno is reported.
    if (err != ENOENT) break;
  }
  fail(err);
  return kNoFile;
}

int open_existing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(errno);
    return kNoFile;
  }
  return fd;
}

Dword read_once(int fd, void* buf, std::size_t len, std::size_t& got) {
  got = 0;
  ssize_t n = -1;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errno);
  got = static_cast<std::size_t>(n);
  return kErrorSuccess;
}

uint64_t file_size(int fd) {
  if (fd == kNoFile) return kInvalidFileSize;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fail(errno);
    return kInvalidFileSize;
  }
  return static_cast<uint64_t>(st.st_size);
}

void close_file(int fd) {
  if (fd >= 0) ::close(fd);
}

bool readable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Dword remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno);
  return kErrorSuccess;
}

Dword rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return kErrorSuccess;
}

Dword create_directories(const std::string& path) {
  struct stat st {};
  // An existing folder gives kErrorAlreadyExists, also set as the last error, without calling
  // make_dirs.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    set_last_error(kErrorAlreadyExists);
    return kErrorAlreadyExists;
  }
  int err = paths::make_dirs(path, 0700);
  if (err != 0) return fail(err);
  return kErrorSuccess;
}

std::FILE* reopen_stdout(const std::string& path, bool append) {
  std::FILE* f = std::freopen(path.c_str(), append ? "a" : "w", stdout);
  if (f == nullptr) fail(errno);
  return f;
}

void detach_console() {
  std::fflush(stdout);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Without /dev/null, standard input and output stay as they were.
  if (null_fd < 0) return;
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
}

std::FILE* standard_output() { return stdout; }

}  // namespace platform::fs
