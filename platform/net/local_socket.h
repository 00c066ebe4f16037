#pragma once
// Unix stream sockets on a path between the programs of one machine: a listener that only its
// owner makes (with a lock beside it, so that a second owner finds it taken), the credentials of
// the process at the other end of a connection, and connections whose every send and receive is
// bounded in program time (platform/os/clock.h). Every descriptor made here is close-on-exec;
// sends never raise SIGPIPE.
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace platform {

// The process at the other end of a connection, as the kernel saw it when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups
};

// Whom a listener serves: root, its owner, and the members of one group (primary or supplementary).
struct PeerAccess {
  uid_t owner = 0;
  std::optional<gid_t> group;
};

bool peer_allowed(const PeerCredentials& peer, const PeerAccess& access);
// This process's user (effective) as the owner, with `group`.
PeerAccess own_access(std::optional<gid_t> group);

// SO_PEERCRED and SO_PEERGROUPS of a connected socket. 0 or an errno value.
int peer_credentials(int fd, PeerCredentials* out);

// Whether a folder may hold what only this process's user may make: a folder (not a link to one),
// owned by that user (effective), that neither its group nor others may write. 0, ENOTDIR, EPERM
// (another owner) or EACCES (writable by others), or the errno of lstat.
int check_own_folder(const std::string& dir);

// Where and how a listener is made.
struct LocalListenerSetup {
  std::string path;                      // the socket's name
  std::string lock_path;                 // the lock beside it, held for the listener's life
  gid_t group = static_cast<gid_t>(-1);  // -1 keeps the creator's group
  unsigned mode = 0600;
  int backlog = 0;
};

// The step at which making a listener failed.
enum class ListenStep {
  kLock,    // the lock file could not be opened or locked; EWOULDBLOCK: another owner holds it
  kStale,   // something that is not a socket stands at the name (EEXIST); it is left alone
  kSocket,  // socket(2)
  kBind,    // bind(2), or giving the name its group and mode
  kListen,  // listen(2)
};

struct ListenFailure {
  ListenStep step = ListenStep::kSocket;
  int err = 0;
};

class LocalListener {
 public:
  // Takes the lock first; then a stale socket at the name (one no listener serves any more,
  // since the lock was free) is removed, anything else at the name is refused; then the socket is
  // bound, given its group and mode, and listens. nullptr with *failure when a step fails; the
  // name and the lock are then as they were. Fault points "local_listen_bind" and
  // "local_listen_listen".
  static std::unique_ptr<LocalListener> create(const LocalListenerSetup& setup, ListenFailure* failure);
  // Removes the name (while it is still this listener's), closes the socket, releases the lock.
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Polls readable while a connection is pending.
  int fd() const { return fd_; }
  // One pending connection, non-blocking and close-on-exec; -1 with *err (EAGAIN: none pending).
  int accept_now(int* err);

 private:
  LocalListener(int fd, int lock_fd, std::string path, ino_t inode)
      : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)), inode_(inode) {}
  int fd_;
  int lock_fd_;
  std::string path_;
  ino_t inode_;
};

// Connects to the listener at `path`, waiting at most `timeout_ms` (real time) while its queue of
// pending connections is full. The connection is non-blocking. -1 with the errno value in *err.
int connect_local(const std::string& path, Dword timeout_ms, int* err);

// Sends all of `len` bytes within `timeout_ms` of program time. 0, ETIMEDOUT, or the errno.
int send_within(int fd, const void* data, std::size_t len, Dword timeout_ms);
// Receives exactly `len` bytes within `timeout_ms` of program time. 0, ETIMEDOUT, ECONNRESET
// when the peer closed first (*got tells how many came), or the errno.
int recv_within(int fd, void* buf, std::size_t len, Dword timeout_ms, std::size_t* got = nullptr);
// What one non-blocking receive did: bytes, 0 at the end of the stream, -1 with *err.
long recv_available(int fd, void* buf, std::size_t len, int* err);
// Closes a connection (accepted or connected).
void close_local(int fd);

}  // namespace platform
