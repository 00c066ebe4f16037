#pragma once
// The session's control link, whichever road it takes: plain TCP on ctl_socket (direct or through
// the SSH tunnel) or TLS over it. The pairing session chooses one per session
// (PairingSession::choose_link) before anything is sent or read; every sender and reader then goes
// through it. Until a choice, the link sends and reads nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/net/control_socket.h"

namespace zelto::link {

class TlsLink;

class ControlLink {
 public:
  virtual ~ControlLink() = default;

  // Sends `len` bytes as one message, whole, so that the messages of different threads never
  // interleave (under the session's link lock). 0 when sent, or when there is no link and nothing
  // is sent; -1 when the send failed.
  virtual int send(const void* data, std::size_t len) = 0;
  // One read into `buf`: at most `max` bytes on TCP; on TLS at most kTlsReadMax, and `buf` holds
  // kTlsReadBufferBytes. The count; 0 when the phone closed the link; negative on failure, with
  // the error in *err (a kicked socket is a failure, ECONNABORTED, not a close). No link: -1.
  virtual int receive(char* buf, std::size_t max, int* err) = 0;
  // One read of at most `len` bytes, waiting at most `timeout_ms` of program time for the phone's
  // data. When the time ran out first: *timed_out. Otherwise as receive(); a failed TLS read
  // leaves *err 0.
  virtual long receive_within(char* buf, std::size_t len, uint32_t timeout_ms, int* err, bool* timed_out) = 0;
};

// The three links a session chooses from.
std::unique_ptr<ControlLink> make_no_control_link();
std::unique_ptr<ControlLink> make_tcp_control_link(platform::ControlSocket& socket, std::mutex& link_lock);
// The TLS link takes the session's link lock itself.
std::unique_ptr<ControlLink> make_tls_control_link(TlsLink& tls);

}  // namespace zelto::link
