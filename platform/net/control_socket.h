#pragma once
// A socket that one thread owns and reads while other threads write to it or end its use at any
// moment. Other threads never close it: they "kick" it (shutdown both directions), which makes a
// blocked read, write or wait of any thread fail at once, so that a descriptor number can never be
// closed under a user and reused by something else. Only the owner attaches and closes; both wait
// for the I/O in progress, which a kick ends.
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "platform/os/event.h"
#include "platform/os/win_types.h"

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
  // when no socket is attached, or what shutdown reported. An unconnected datagram socket
  // reports ENOTCONN but is shut down and its reader woken all the same: that counts as done.
  int kick();
  // Owner: closes the socket.
  void close();
  bool attached() const;
  bool kicked() const;
  // The descriptor for calls that need it (TLS library, options); -1 when none. It stays valid
  // only while the owner keeps the socket attached.
  int native() const;
  // Any thread: marks every packet the socket sends with the DSCP of `traffic_type`
  // (socket_add_to_qos_flow), while the owner cannot close it. kErrorInvalidHandle when no socket
  // is attached, so that a socket closed meanwhile fails instead of marking whatever socket has
  // taken its number since.
  Dword add_to_qos_flow(int traffic_type);

  // Any thread: sends all bytes (never raising SIGPIPE). Returns the length, or -1 with the
  // socket error in *err (ENOTSOCK when no socket is attached).
  long send_all(const void* data, std::size_t len, int* err = nullptr);
  // One receive of at most `len` bytes: bytes read, 0 when the peer closed, -1 with *err.
  long recv_some(void* buf, std::size_t len, int* err = nullptr);
  // One datagram of at most `len` bytes with its IPv4 source (address network order, port host
  // order). A kicked socket reports failure (*err ECONNABORTED), never an empty datagram.
  long recv_from(void* buf, std::size_t len, uint32_t* src_addr_be, uint16_t* src_port, int* err = nullptr);
  // Waits until the socket is readable (or kicked, or the peer closed) for at most `timeout_ms` of
  // program time (kInfinite: no limit). True when readable, false on time-out or without socket.
  bool wait_readable(Dword timeout_ms);
  // As wait_readable, with `other` in the same wait: kWaitObject0 when `other` is signalled (it
  // wins over a readable socket, and is taken as wait_any takes it), kWaitObject0 + 1 when the
  // socket is readable, kWaitTimeout, or kWaitFailed without socket.
  Dword wait_readable_or(Waitable& other, Dword timeout_ms);

 private:
  mutable std::shared_mutex lock_;  // shared: I/O and kick; exclusive: attach and close
  int fd_ = -1;
  bool kicked_ = false;
};

}  // namespace platform
