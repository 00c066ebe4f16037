#pragma once
// Loopback TCP peers that misbehave the way a TLS client must survive: one that accepts and never
// answers, one that answers the ClientHello with a fatal alert. Each listens on 127.0.0.1 and a
// port the system chooses.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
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

// A TLS 1.2 server that completes a real handshake with the certificate and key it is given and
// then writes an application record in two parts of its choosing: the first part, then (when the
// test says) the rest, as a phone whose record stalls halfway would.
class TlsSplitRecordPeer {
 public:
  TlsSplitRecordPeer(const std::string& cert_file, const std::string& key_file);
  ~TlsSplitRecordPeer();
  TlsSplitRecordPeer(const TlsSplitRecordPeer&) = delete;
  TlsSplitRecordPeer& operator=(const TlsSplitRecordPeer&) = delete;
  uint16_t port() const { return port_; }

  // Waits for the client's connection and the handshake; false when either failed.
  bool wait_handshake();
  // Makes one record of `text` and sends its first `first_bytes` bytes only.
  bool send_record_part(const std::string& text, std::size_t first_bytes);
  // Sends what is left of that record.
  bool send_record_rest();
  // Bytes of the record not yet sent.
  std::size_t record_left() const { return record_.size(); }

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* record_bio_ = nullptr;  // where the library writes records once the handshake is over
  std::string record_;
  std::thread server_;
  bool handshake_ok_ = false;
};

// A loopback port on which nothing listens (bound once, then released).
uint16_t tls_unused_port();

}  // namespace testing_support
