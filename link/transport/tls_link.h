#pragma once
// One TLS 1.2 client link: its context, its connection and the control socket it runs on.
//
// The session's link (tls_transport.h) runs on ctl_socket and, set up for a session, records the
// phone's address; its handshake watchdog kicks ctl_socket only while that session's device is
// pairing. Another link (the debug console's test connection) runs beside it on a socket of its
// own, whose watchdog kicks that socket alone. Each watchdog is the link's own timer. Every call
// into the TLS library, whichever link makes it, is made under the one lock the links share (the
// pairing session's ctl_link_lock); a reader waits for data without it.
#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "common/run.h"
#include "link/link_namespace.h"
#include "platform/net/control_socket.h"
#include "platform/os/thread.h"
#include "softdev/soft_device.h"

namespace zelto::link {

class PairingSession;

// What a link's set-up consults besides the host and port: the run (the install folder of the CA
// file, the pause between connection attempts, the user's exit) and, for a session's link, the
// pairing session it records the phone's address in and the device whose pairing its watchdog
// guards. Without a device the watchdog kicks the socket whenever it expires.
struct TlsSetUp {
  Run run;
  PairingSession* records_phone_address = nullptr;
  const SoftDevice* session_device = nullptr;
};

// Results of TlsLink::initiate.
inline constexpr int kTlsConnected = 0;
inline constexpr int kTlsFailedTrySsh = -1;  // the next session attempt falls back to the SSH tunnel
inline constexpr int kTlsFailedNoSsh = -2;   // it does not: no TCP connection, or a refused chain

// The most a read takes, so that the text and its terminating zero fit the 1024-byte buffer.
inline constexpr int kTlsReadMax = 1023;
inline constexpr int kTlsReadBufferBytes = kTlsReadMax + 1;

// The handshake must finish within this time, or the watchdog kicks the socket.
inline constexpr uint32_t kTlsHandshakeWatchdogMs = 2500;

class TlsLink {
 public:
  // `library_lock`: the lock every link's calls into the TLS library are made under.
  TlsLink(platform::ControlSocket& socket, std::mutex& library_lock);
  ~TlsLink();  // frees what cleanup() would free, without its log line
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // TCP connection, context, CA file, handshake under the watchdog: kTlsConnected,
  // kTlsFailedTrySsh or kTlsFailedNoSsh. After a failure the caller calls cleanup().
  int initiate(const TlsSetUp& setup, const std::string& host, uint16_t port);
  // Replaces the socket by a new one connected to host:port; 0, or -1 after four failed attempts
  // (or one, when the user asked `program` to exit or the socket is already connected).
  int open_connection(Program& program, const std::string& host, uint16_t port);
  // A new TLS 1.2 client context (the caller owns it), or nullptr.
  static SSL_CTX* init_ctx();
  // Logs the peer certificate of this link's connection.
  void show_certs();
  // Starts the handshake watchdog: with `session_device`, it kicks the socket only while that
  // device is pairing.
  void arm_watchdog(const SoftDevice* session_device);
  void disarm_watchdog();
  // One read of at most kTlsReadMax bytes into `buf` (kTlsReadBufferBytes long), zero-terminated:
  // the count; 0 when the peer closed; negative on failure (also when the socket was kicked).
  int read_packet(char* buf);
  // The same, waiting at most `timeout_ms` of program time for the data (kInfinite: no limit).
  // When the time ran out first: negative, and *timed_out (when given) is set.
  int read_packet_within(char* buf, platform::Dword timeout_ms, bool* timed_out);
  // Writes all `len` bytes: `len`, or -1.
  int send(const void* data, int len);
  // Frees the connection and the context; leaves the socket to its owner.
  void cleanup();

  bool has_context();
  platform::ControlSocket& socket() { return socket_; }
  std::mutex& library_lock() { return library_lock_; }

 private:
  int handshake(const SoftDevice* session_device);
  [[nodiscard]] std::unique_lock<std::mutex> lock_library() { return std::unique_lock<std::mutex>(library_lock_); }
  void free_tls();
  // Waits, without the lock, until the socket is readable or the deadline (program time) has
  // passed; false when no data can come or the time ran out (then *timed_out).
  bool wait_for_network(bool bounded, uint64_t deadline_ms, bool* timed_out);

  // Texts that may carry an SRTP key, also the rest of one split over reads, never reach the log.
  const char* loggable_text(const char* text, int len);

  platform::ControlSocket& socket_;
  std::mutex& library_lock_;
  bool key_text_open_ = false;  // a read ended inside an <IppSrtpKey> element
  // Guarded by library_lock_.
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  platform::WorkerHandle own_timer_;  // while armed
};

// The CA file: the install folder of `settings` (the executable's folder when none is configured,
// never the working folder) followed by "caCerts/corvZeltoCaCerts.pem".
std::string tls_ca_file_path(const Settings& settings);

// The verify callback every link installs: keeps the library's verdict and logs why a
// certificate was refused, with the certificate being checked.
int tls_verify_callback(int preverify_ok, X509_STORE_CTX* store);
// Logs a certificate (subject, issuer, extension count), or that there is none.
void tls_log_certificate(X509* cert);

}  // namespace zelto::link
