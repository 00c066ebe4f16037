/*
 * Implements the three control links behind ControlLink, each made by a factory. The no-link
 * variant sends nothing and fails every read. The TCP link serializes sends with the session's
 * link lock but reads without it, and turns a kicked socket's 0 into a failure. The TLS link hands
 * everything to TlsLink, which takes the lock itself, and reads whole packets.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/transport/control_link.h"
#include "link/transport/tls_link.h"
#include "platform/os/win_types.h"

namespace zelto::link {

namespace {

// Reported for a read that ended because another thread kicked the socket.
constexpr int kKickedError = ECONNABORTED;

class NoControlLink final : public ControlLink {
 public:
  int send(const void*, std::size_t) override { return 0; }
  int receive(char*, std::size_t, int* err) override {
    *err = 0;
    return -1;
  }
  // Leaves *timed_out untouched, so the caller's value stands.
  long receive_within(char*, std::size_t, uint32_t, int* err, bool*) override {
    *err = 0;
    return -1;
  }
};

class TcpControlLink final : public ControlLink {
 public:
  TcpControlLink(platform::ControlSocket& socket, std::mutex& link_lock) : socket_(socket), link_lock_(link_lock) {}

  int send(const void* data, std::size_t len) override {
    std::lock_guard<std::mutex> guard(link_lock_);
    // A short send counts as failure. The lock keeps messages from different threads whole.
    return socket_.send_all(data, len) == static_cast<long>(len) ? 0 : -1;
  }
  int receive(char* buf, std::size_t max, int* err) override {
    const int n = static_cast<int>(socket_.recv_some(buf, max, err));
    // A kick also makes recv_some return 0. Reporting it as ECONNABORTED keeps it apart from the
    // phone's close.
    if (n == 0 && socket_.kicked()) {
      *err = kKickedError;
      return -1;
    }
    return n;
  }
  long receive_within(char* buf, std::size_t len, uint32_t timeout_ms, int* err, bool* timed_out) override {
    // The wait runs only on an attached socket; otherwise recv_some's own result is returned at
    // once. *timed_out is set only on a timeout.
    if (socket_.attached() && !socket_.wait_readable(timeout_ms)) {
      *timed_out = true;
      return -1;
    }
    return socket_.recv_some(buf, len, err);
  }

 private:
  platform::ControlSocket& socket_;
  std::mutex& link_lock_;
};

class TlsControlLink final : public ControlLink {
 public:
  explicit TlsControlLink(TlsLink& tls) : tls_(tls) {}

  int send(const void* data, std::size_t len) override {
    return tls_.send(data, static_cast<int>(len)) == static_cast<int>(len) ? 0 : -1;
  }
  // `max` is not used: read_packet fills `buf` up to its packet size, and the error comes from the
  // platform's last error.
  int receive(char* buf, std::size_t, int* err) override {
    const int n = tls_.read_packet(buf);
    if (n < 0) *err = static_cast<int>(platform::get_last_error());
    return n;
  }
  long receive_within(char* buf, std::size_t len, uint32_t timeout_ms, int* err, bool* timed_out) override {
    char packet[kTlsReadBufferBytes];
    const int n = tls_.read_packet_within(packet, timeout_ms, timed_out);
    // A timeout takes precedence over whatever count came back.
    if (*timed_out) return -1;
    if (n < 0) {
      *err = 0;
      return -1;
    }
    // Copies at most `len` bytes and drops the rest of the packet. For example, a 300-byte packet
    // with len 100 returns 100 bytes, and the other 200 are lost.
    const std::size_t got = std::min(static_cast<std::size_t>(n), len);
    std::memcpy(buf, packet, got);
    return static_cast<long>(got);
  }

 private:
  TlsLink& tls_;
};

}  // namespace

std::unique_ptr<ControlLink> make_no_control_link() { return std::make_unique<NoControlLink>(); }

std::unique_ptr<ControlLink> make_tcp_control_link(platform::ControlSocket& socket, std::mutex& link_lock) {
  return std::make_unique<TcpControlLink>(socket, link_lock);
}

std::unique_ptr<ControlLink> make_tls_control_link(TlsLink& tls) { return std::make_unique<TlsControlLink>(tls); }

}  // namespace zelto::link
