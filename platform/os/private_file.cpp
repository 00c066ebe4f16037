/*
 * Reads a small file whole and replaces a file atomically through a temporary file beside it. The
 * reader opens without blocking, uses fstat to check for a regular file within max_bytes, then
 * reads in 4096-byte chunks and clears `out` on any failure. The writer makes the folder, then
 * writes, fsyncs, sets the mode on and renames a uniquely named temporary file before fsyncing the
 * folder. Both return codes mapped from errno.
 */
#include "platform/os/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/os/paths.h"

namespace platform {

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr unsigned kPrivateDirMode = 0700;
// mkostemp replaces the six X's with a unique suffix, so concurrent writers never share a
// temporary file.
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
    // A write interrupted by a signal is retried, and a short write loops on the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

struct KindName {
  mode_t kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {S_IFDIR, "a directory"},    {S_IFIFO, "a FIFO"},    {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"}, {S_IFSOCK, "a socket"}, {S_IFLNK, "a symbolic link"},
};

std::string not_regular(const std::string& path, mode_t mode) {
  const char* name = "not a file";
  for (const KindName& k : kKindNames) {
    // The file kinds are distinct, so at most one row matches; with no match the phrase stays "not
    // a file".
    if ((mode & S_IFMT) == k.kind) name = k.name;
  }
  return path + " is " + name + ", not a regular file";
}

std::string too_large(const std::string& path, uint64_t size, std::size_t max_bytes) {
  return path + " holds " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
         " it may hold";
}

std::string failed_on(const std::string& path, int err) {
  return path + ": " + std::error_code(err, std::generic_category()).message();
}

}  // namespace

Dword read_private_file(const std::string& path, std::string& out, std::size_t max_bytes, std::string* why,
                        Links links) {
  out.clear();
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting; with Refuse, O_NOFOLLOW makes
  // the open fail on a symbolic link.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    // A symbolic link refused, or a socket (which cannot be opened at all): say what is there.
    struct stat st {};
    // A missing file leaves `why` untouched. lstat looks at the link itself, so a refused link is
    // reported as a symbolic link.
    if (why != nullptr && err != ENOENT) {
      *why =
          lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? not_regular(path, st.st_mode) : failed_on(path, err);
    }
    return error_from_errno(err);
  }
  struct stat st {};
  Dword result = kErrorSuccess;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    result = error_from_errno(err);
    if (why != nullptr) *why = failed_on(path, err);
  } else if (!S_ISREG(st.st_mode)) {
    result = kErrorBadFormat;
    if (why != nullptr) *why = not_regular(path, st.st_mode);
  } else if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    result = kErrorBadFormat;
    if (why != nullptr) *why = too_large(path, static_cast<uint64_t>(st.st_size), max_bytes);
  }
  char chunk[kReadChunk];
  while (result == kErrorSuccess) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      result = error_from_errno(err);
      if (why != nullptr) *why = failed_on(path, err);
    } else if (n == 0) {
      break;
    } else if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      result = kErrorBadFormat;  // it grew while being read
      if (why != nullptr) *why = too_large(path, out.size() + static_cast<std::size_t>(n), max_bytes);
    } else {
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  // A failure never hands back a partial read.
  if (result != kErrorSuccess) out.clear();
  return result;
}

Dword replace_private_file(const std::string& path, std::string_view text) {
  return replace_file(path, text, kPrivateFileMode, kPrivateDirMode);
}

Dword replace_file(const std::string& path, std::string_view text, unsigned file_mode, unsigned folder_mode) {
  const std::string folder = folder_of(path);
  if (const int err = paths::make_dirs(folder, folder_mode); err != 0) return error_from_errno(err);
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // For "/a/b/user.reg" the temporary file is "/a/b/.user.reg.tmp-XXXXXX", in the same folder so
  // the rename stays on one file system.
  std::string temp = folder + "/." + name + kTempSuffix;
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return error_from_errno(errno);
  // Sets the exact mode regardless of the umask and of mkostemp's own 0600.
  int err = fchmod(fd, static_cast<mode_t>(file_mode)) != 0 ? errno : 0;
  if (err == 0) err = write_fully(fd, text);
  // The data reaches the disk before the rename, so a crash never leaves the new name over an
  // empty file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    // On any failure the temporary file is removed and the old file is left as it was.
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
