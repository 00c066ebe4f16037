/*
 * Every member takes the one mutex, so a kick from another thread never interleaves with the
 * owner's attach, close or native. kick only shuts the socket down; the descriptor number stays
 * held until the owner closes or replaces it.
 */
#include "platform/control_socket.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

ControlSocket::~ControlSocket() { close(); }

void ControlSocket::attach(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  // A newly attached socket starts unkicked; close leaves the flag as it was.
  kicked_ = false;
}

int ControlSocket::kick() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return ENOTSOCK;
  if (::shutdown(fd_, SHUT_RDWR) != 0) return errno;
  kicked_ = true;
  return 0;
}

void ControlSocket::close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ControlSocket::attached() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ >= 0;
}

bool ControlSocket::kicked() const {
  std::lock_guard<std::mutex> guard(lock_);
  return kicked_;
}

int ControlSocket::native() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_;
}

}  // namespace platform
