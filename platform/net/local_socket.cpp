#include "platform/net/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os/clock.h"
#include "platform/os/event.h"
#include "platform/os/fault.h"
#include "platform/os/readable_fd.h"

namespace platform {

namespace {

constexpr std::string_view kBindFault = "local_listen_bind";
constexpr std::string_view kListenFault = "local_listen_listen";
// What the fault points report: the name cannot be made, the socket cannot listen.
constexpr int kBindFaultErrno = EACCES;
constexpr int kListenFaultErrno = ENOMEM;
// Only the owner opens the lock file; others have no business with it.
constexpr mode_t kLockFileMode = 0600;
constexpr unsigned kPermissionBits = 07777;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
// The supplementary groups of a peer that SO_PEERGROUPS is first asked for; it says when more.
constexpr std::size_t kPeerGroupsFirstGuess = 32;
constexpr long kMsPerSecond = 1000;
constexpr long kUsPerMs = 1000;
constexpr int64_t kNsPerMs = 1000000;

bool fill_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

void close_keeping_errno(int fd) {
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  errno = saved;
}

// The lock beside the socket: held from before anything at the name is touched until the
// listener is gone. -1 with *err (EWOULDBLOCK when another process holds it).
int take_lock(const std::string& path, int* err) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO or a device at the lock's name is no lock file.
    *err = EEXIST;
    ::close(fd);
    return -1;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes a socket left at the name by an owner that is gone; anything else stays. 0 or EEXIST
// (something else is there) or the errno of lstat / unlink.
int clear_stale_name(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISSOCK(st.st_mode)) return EEXIST;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Waits until `fd` takes more bytes, for at most `timeout_ms` of program time. 0 when ready, ETIMEDOUT,
// or the errno of poll.
int wait_ready_for_write(int fd, Dword timeout_ms) {
  const int64_t ns = clock().real_wait_ns(timeout_ms);
  const int ms = static_cast<int>(std::min<int64_t>((ns + kNsPerMs - 1) / kNsPerMs, INT32_MAX));
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return 0;
    if (n == 0) {
      clock().expire_wait(timeout_ms);
      return ETIMEDOUT;
    }
    if (errno != EINTR) return errno;
  }
}

Dword left_of(uint64_t deadline) {
  const uint64_t now = tick_ms();
  return now >= deadline ? 0 : static_cast<Dword>(deadline - now);
}

}  // namespace

bool peer_allowed(const PeerCredentials& peer, const PeerAccess& access) {
  if (peer.uid == 0 || peer.uid == access.owner) return true;
  if (!access.group) return false;
  if (peer.gid == *access.group) return true;
  return std::find(peer.groups.begin(), peer.groups.end(), *access.group) != peer.groups.end();
}

int peer_credentials(int fd, PeerCredentials* out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  PeerCredentials peer;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.groups.resize(kPeerGroupsFirstGuess);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(peer.groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, peer.groups.data(), &bytes) == 0) {
      peer.groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // ERANGE tells how much room the groups need.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= peer.groups.size()) return errno;
    peer.groups.resize(bytes / sizeof(gid_t));
  }
  *out = std::move(peer);
  return 0;
}

PeerAccess own_access(std::optional<gid_t> group) {
  PeerAccess access;
  access.owner = ::geteuid();
  access.group = group;
  return access;
}

int check_own_folder(const std::string& dir) {
  const uid_t owner = ::geteuid();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != owner) return EPERM;
  if ((st.st_mode & kWritableByOthers) != 0) return EACCES;
  return 0;
}

std::unique_ptr<LocalListener> LocalListener::create(const LocalListenerSetup& setup, ListenFailure* failure) {
  auto fail = [failure](ListenStep step, int err) {
    failure->step = step;
    failure->err = err;
    return nullptr;
  };
  sockaddr_un addr{};
  if (!fill_address(setup.path, &addr)) return fail(ListenStep::kBind, ENAMETOOLONG);
  int err = 0;
  const int lock_fd = take_lock(setup.lock_path, &err);
  if (lock_fd < 0) return fail(ListenStep::kLock, err);
  // From here on the name is this process's: no other owner can be serving it.
  if (int stale = clear_stale_name(setup.path)) {
    ::close(lock_fd);
    return fail(stale == EEXIST ? ListenStep::kStale : ListenStep::kBind, stale);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    ::close(lock_fd);
    return fail(ListenStep::kSocket, err);
  }
  auto give_up = [&](ListenStep step, int e, bool bound) {
    if (bound) ::unlink(setup.path.c_str());
    ::close(fd);
    ::close(lock_fd);
    return fail(step, e);
  };
  if (take_fault(kBindFault)) return give_up(ListenStep::kBind, kBindFaultErrno, false);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return give_up(ListenStep::kBind, errno, false);
  }
  // Nobody can connect before listen(), so the name's access is settled first. The folder is the
  // owner's alone, so the name cannot be swapped in between.
  if (setup.group != static_cast<gid_t>(-1) && ::lchown(setup.path.c_str(), static_cast<uid_t>(-1), setup.group) != 0) {
    return give_up(ListenStep::kBind, errno, true);
  }
  if (::chmod(setup.path.c_str(), static_cast<mode_t>(setup.mode & kPermissionBits)) != 0) {
    return give_up(ListenStep::kBind, errno, true);
  }
  struct stat st {};
  if (::lstat(setup.path.c_str(), &st) != 0) return give_up(ListenStep::kBind, errno, true);
  if (take_fault(kListenFault)) return give_up(ListenStep::kListen, kListenFaultErrno, true);
  if (::listen(fd, setup.backlog) != 0) return give_up(ListenStep::kListen, errno, true);
  return std::unique_ptr<LocalListener>(new LocalListener(fd, lock_fd, setup.path, st.st_ino));
}

LocalListener::~LocalListener() {
  // The name goes only while it is still this socket (the lock makes that so; the check costs
  // nothing).
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(fd_);
  ::close(lock_fd_);
}

int LocalListener::accept_now(int* err) {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    *err = errno;
    return -1;
  }
}

int connect_local(const std::string& path, Dword timeout_ms, int* err) {
  sockaddr_un addr{};
  if (!fill_address(path, &addr)) {
    *err = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  // A blocking connect waits for room in a full queue for as long as the send time-out allows.
  timeval bound{};
  bound.tv_sec = static_cast<time_t>(timeout_ms / kMsPerSecond);
  bound.tv_usec = static_cast<suseconds_t>((timeout_ms % kMsPerSecond) * kUsPerMs);
  int rc = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  while (rc == 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) rc = -1;
  }
  if (rc == 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) rc = -1;
  }
  if (rc != 0) {
    // A full queue that stayed full reports EAGAIN or EINPROGRESS: the time ran out.
    *err = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

int send_within(int fd, const void* data, std::size_t len, Dword timeout_ms) {
  const uint64_t deadline = tick_ms() + timeout_ms;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    const ssize_t n = ::send(fd, bytes + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const Dword left = left_of(deadline);
    if (left == 0) return ETIMEDOUT;
    if (int e = wait_ready_for_write(fd, left)) return e;
  }
  return 0;
}

long recv_available(int fd, void* buf, std::size_t len, int* err) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    *err = errno;
    return -1;
  }
}

void close_local(int fd) {
  if (fd >= 0) ::close(fd);
}

int recv_within(int fd, void* buf, std::size_t len, Dword timeout_ms, std::size_t* got) {
  const uint64_t deadline = tick_ms() + timeout_ms;
  auto* bytes = static_cast<uint8_t*>(buf);
  std::size_t have = 0;
  int result = 0;
  while (have < len) {
    int err = 0;
    const long n = recv_available(fd, bytes + have, len - have, &err);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      result = ECONNRESET;
      break;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) {
      result = err;
      break;
    }
    const Dword left = left_of(deadline);
    ReadableFd readable(fd);
    if (left == 0 || wait_one(readable, left) != kWaitObject0) {
      result = ETIMEDOUT;
      break;
    }
  }
  if (got != nullptr) *got = have;
  return result;
}

}  // namespace platform
