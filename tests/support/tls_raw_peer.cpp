#include "tests/support/tls_raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace testing_support {

namespace {

constexpr int kPollMs = 50;
// A TLS 1.2 record: alert, version 3.3, length 2, level fatal, description unknown_ca (48).
constexpr unsigned char kUnknownCaAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x30};
constexpr int kRecordHeaderBytes = 5;

int bound_socket(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // Binding port 0 (a is zeroed) lets the system choose; getsockname then reads back the port it
  // took.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits until `fd` is readable or the peer is told to stop.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 50 ms slices lets the destructor's stop_ end a wait within about that long
    // instead of blocking on a peer that never writes.
    if (::poll(&p, 1, kPollMs) > 0) return true;
  }
  return false;
}

}  // namespace

TlsRawPeer::TlsRawPeer(Behaviour behaviour) {
  listen_fd_ = bound_socket(&port_);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 4) != 0) {
    port_ = 0;
    return;
  }
  // Silent starts no thread: the kernel completes connections into the backlog of 4 and nothing
  // ever reads them.
  if (behaviour == Behaviour::UnknownCaAlert) server_ = std::thread([this] { serve_alert(); });
}

TlsRawPeer::~TlsRawPeer() {
  stop_.store(true);
  if (server_.joinable()) server_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TlsRawPeer::serve_alert() {
  if (!readable(listen_fd_, stop_)) return;
  const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  unsigned char hello[4096];
  // The alert goes out only after at least a record header's worth of the ClientHello has arrived.
  if (readable(conn, stop_) && ::recv(conn, hello, sizeof(hello), 0) >= kRecordHeaderBytes) {
    ::send(conn, kUnknownCaAlert, sizeof(kUnknownCaAlert), MSG_NOSIGNAL);
    // Stay until the client has read the alert and closed.
    while (readable(conn, stop_) && ::recv(conn, hello, sizeof(hello), 0) > 0) {
    }
  }
  ::close(conn);
}

TlsSplitRecordPeer::TlsSplitRecordPeer(const std::string& cert_file, const std::string& key_file) {
  listen_fd_ = bound_socket(&port_);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 1) != 0) {
    port_ = 0;
    return;
  }
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_file(ctx_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    port_ = 0;
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  server_ = std::thread([this] {
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, conn_fd_) != 1) return;
    // handshake_ok_ is read only after this thread is joined, which orders this write before that
    // read.
    handshake_ok_ = SSL_accept(ssl_) == 1;
    // Drops whatever a failed handshake left in this thread's error queue.
    ERR_clear_error();
  });
}

TlsSplitRecordPeer::~TlsSplitRecordPeer() {
  // Shutting the listening socket down wakes an accept4 still blocked in the server thread when no
  // client came, so the join below cannot wait forever.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (server_.joinable()) server_.join();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (conn_fd_ >= 0) ::close(conn_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool TlsSplitRecordPeer::wait_handshake() {
  if (server_.joinable()) server_.join();
  if (!handshake_ok_) return false;
  // From now on records go to memory, so that the test decides how much of each reaches the wire.
  record_bio_ = BIO_new(BIO_s_mem());
  if (record_bio_ == nullptr) return false;
  // SSL_set0_wbio hands the memory BIO to ssl_, which frees it in SSL_free; reads still come from
  // the socket.
  SSL_set0_wbio(ssl_, record_bio_);
  return true;
}

bool TlsSplitRecordPeer::send_record_part(const std::string& text, std::size_t first_bytes) {
  if (record_bio_ == nullptr || SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) return false;
  char* data = nullptr;
  const long len = BIO_get_mem_data(record_bio_, &data);
  record_.assign(data, static_cast<std::size_t>(len));
  (void)BIO_reset(record_bio_);
  // first_bytes must be less than the record's length so that a rest remains; e.g. a 40-byte
  // record with first_bytes 5 sends only the header and leaves 35 for record_left().
  if (first_bytes >= record_.size()) return false;
  if (::send(conn_fd_, record_.data(), first_bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(first_bytes)) return false;
  record_.erase(0, first_bytes);
  return true;
}

bool TlsSplitRecordPeer::send_record_rest() {
  const ssize_t n = ::send(conn_fd_, record_.data(), record_.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(record_.size())) return false;
  record_.clear();
  return true;
}

// Returns 0 when no socket could be bound.
uint16_t tls_unused_port() {
  uint16_t port = 0;
  const int fd = bound_socket(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace testing_support
