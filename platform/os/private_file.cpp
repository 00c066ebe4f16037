#include "platform/os/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/paths.h"

namespace platform {

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr unsigned kPrivateDirMode = 0700;
constexpr const char* kTempSuffix = ".tmp-XXXXXX";
constexpr std::size_t kReadChunk = 4096;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// errno of the first failure, 0 when every byte went out.
int write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Dword read_private_file(const std::string& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return error_from_errno(errno);
  struct stat st {};
  Dword result = kErrorSuccess;
  if (fstat(fd, &st) != 0) {
    result = error_from_errno(errno);
  } else if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) {
    result = kErrorBadFormat;
  }
  char chunk[kReadChunk];
  while (result == kErrorSuccess) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = error_from_errno(errno);
    } else if (n == 0) {
      break;
    } else if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      result = kErrorBadFormat;  // it grew while being read
    } else {
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  if (result != kErrorSuccess) out.clear();
  return result;
}

Dword replace_private_file(const std::string& path, std::string_view text) {
  return replace_file(path, text, kPrivateFileMode, kPrivateDirMode);
}

Dword replace_file(const std::string& path, std::string_view text, unsigned file_mode,
                   unsigned folder_mode) {
  const std::string folder = folder_of(path);
  if (const int err = paths::make_dirs(folder, folder_mode); err != 0) return error_from_errno(err);
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = folder + "/." + name + kTempSuffix;
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return error_from_errno(errno);
  int err = fchmod(fd, static_cast<mode_t>(file_mode)) != 0 ? errno : 0;
  if (err == 0) err = write_fully(fd, text);
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return error_from_errno(err);
  }
  // The rename itself made durable; a failure here still leaves a whole file, so it is not reported.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return kErrorSuccess;
}

}  // namespace platform
