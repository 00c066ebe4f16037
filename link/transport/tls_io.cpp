// Reading and writing a TLS link. The lock is held around each call into the library only, never
// while a reader waits for data, so a writer waits at most for one read or write in progress.
#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/transport/tls_link.h"
#include "link/transport/tls_socket_bio.h"
#include "link/xml/document_splitter.h"
#include "platform/os/clock.h"

namespace zelto::link {

namespace {

constexpr uint32_t kWantReadRetryMs = 100;
constexpr std::size_t kErrorTextBytes = 256;

constexpr const char* kKeyOpenTag = "<IppSrtpKey>";
constexpr const char* kKeyCloseTag = "</IppSrtpKey>";

// Position of the last occurrence of `needle` in the whole read, zero bytes included (a keep-alive
// byte may stand before a key element), or -1.
long last_of(std::string_view text, std::string_view needle) {
  const std::size_t at = text.rfind(needle);
  return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

}  // namespace

// A key text may be split so that a later read holds only base64 characters: everything read
// while a key element is open stays out of the log as well.
const char* TlsLink::loggable_text(const char* text, int len) {
  const std::string_view read(text, static_cast<std::size_t>(len));
  const bool hide = key_text_open_ || !loggable_link_text(read);
  const long opened = last_of(read, kKeyOpenTag);
  const long closed = last_of(read, kKeyCloseTag);
  if (opened >= 0 || closed >= 0) key_text_open_ = opened > closed;
  return hide ? "" : text;
}

int TlsLink::read_packet(char* buf) { return read_packet_within(buf, platform::kInfinite, nullptr); }

bool TlsLink::wait_for_network(bool bounded, uint64_t deadline_ms, bool* timed_out) {
  if (!bounded) return socket_.wait_readable(platform::kInfinite);
  const uint64_t now = platform::tick_ms();
  const auto left = static_cast<platform::Dword>(deadline_ms > now ? deadline_ms - now : 0);
  if (socket_.wait_readable(left)) return true;
  if (timed_out != nullptr && socket_.attached()) *timed_out = true;
  return false;
}

int TlsLink::read_packet_within(char* buf, platform::Dword timeout_ms, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  const bool bounded = timeout_ms != platform::kInfinite;
  const uint64_t deadline_ms = bounded ? platform::tick_ms() + timeout_ms : 0;
  // Set when the library stopped inside a record: bytes it holds do not make a readable text,
  // only the network can complete them.
  bool record_unfinished = false;
  for (;;) {
    auto guard = lock_library();
    if (ssl_ == nullptr) return -1;
    if (record_unfinished || (SSL_pending(ssl_) <= 0 && SSL_has_pending(ssl_) == 0)) {
      guard.unlock();
      if (!wait_for_network(bounded, deadline_ms, timed_out)) return -1;
      guard.lock();
      if (ssl_ == nullptr) return -1;
    }
    record_unfinished = false;
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, kTlsReadMax);
    if (n >= 1) {
      buf[n] = '\0';
      guard.unlock();
      log_msg(ZELTO_DBG_DBG, "TLS: readTLSPacket was successful ret (%d)\n(%s) ..... \n", n, loggable_text(buf, n));
      return n;
    }
    const int ssl_error = SSL_get_error(ssl_, n);
    if (ssl_error == SSL_ERROR_WANT_READ) {
      // The socket ran dry inside a record: the ordinary wait for the rest, not a failure.
      record_unfinished = control_socket_bio_ran_dry(SSL_get_rbio(ssl_));
      guard.unlock();
      if (record_unfinished) continue;
      log_err("readTLSPacket", __LINE__, "TLS: read failed with error SSL_ERROR_WANT_READ\n");
      platform::sleep_ms(kWantReadRetryMs);
      continue;
    }
    const unsigned long code = ERR_get_error();
    char text[kErrorTextBytes];
    ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    guard.unlock();
    log_err("readTLSPacket", __LINE__, "TLS: read failed, nLen %d nError %d  = (%lx)%s\n", n, ssl_error, code, text);
    // A kicked socket reads as an end of file; it is a failure, not the phone closing the link.
    if (n == 0 && socket_.kicked()) return -1;
    return n;
  }
}

int TlsLink::send(const void* data, int len) {
  auto guard = lock_library();
  if (ssl_ == nullptr || len < 0) return -1;
  ERR_clear_error();
  const int n = SSL_write(ssl_, data, len);
  if (n == len) return n;
  const int ssl_error = SSL_get_error(ssl_, n);
  // These two leave their line open: the detail below completes it.
  if (ssl_error == SSL_ERROR_WANT_READ) {
    log_err("sendTLSData", __LINE__, "TLS: failed to send data to DeskPhone, SSL_ERROR_WANT_READ");
  } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
    log_err("sendTLSData", __LINE__, "TLS: failed to send data to DeskPhone, SSL_ERROR_WANT_WRITE");
  }
  const unsigned long code = ERR_get_error();
  char text[kErrorTextBytes];
  ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  log_err("sendTLSData", __LINE__, "TLS: failed to send data(%d) to DeskPhone, detail(%d) err detail(%lu) (%s)\n", len,
          ssl_error, code, text);
  return -1;
}

}  // namespace zelto::link
