#pragma once
// Loopback TCP peers that misbehave the way a TLS client must survive: one that accepts and never
// answers, one that answers the ClientHello with a fatal alert. Each listens on 127.0.0.1 and a
// port the system chooses.
#include <atomic>
#include <cstdint>
#include <thread>

namespace testing_support {

class TlsRawPeer {
 public:
  enum class Behaviour {
    Silent,          // the connection is taken (by the backlog) and never answered
    UnknownCaAlert,  // reads the ClientHello, sends the alert unknown_ca, waits for the close
  };
  explicit TlsRawPeer(Behaviour behaviour);
  ~TlsRawPeer();
  TlsRawPeer(const TlsRawPeer&) = delete;
  TlsRawPeer& operator=(const TlsRawPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void serve_alert();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// A loopback port on which nothing listens (bound once, then released).
uint16_t tls_unused_port();

}  // namespace testing_support
