#pragma once
// A socket that one thread owns and reads while other threads may end its use at any moment.
// Other threads never close it: they "kick" it (shutdown both directions and wake the reader), so
// that a descriptor number can never be closed under a reader and reused by something else. Only
// the owner closes.
#include <mutex>

namespace platform {

class ControlSocket {
 public:
  ControlSocket() = default;
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
  ~ControlSocket();

  // Owner: installs a socket descriptor (closing any previous one).
  void attach(int fd);
  // Any thread: shutdown(SHUT_RDWR) and mark kicked. Returns 0, or the socket error: ENOTSOCK
  // when no socket is attached, or what shutdown reported.
  int kick();
  // Owner: closes the socket.
  void close();
  bool attached() const;
  bool kicked() const;
  // Owner: the descriptor for its own I/O (-1 when none).
  int native() const;

 private:
  mutable std::mutex lock_;
  int fd_ = -1;
  bool kicked_ = false;
};

}  // namespace platform
