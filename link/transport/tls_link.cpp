/*
 * Sets up and tears down the TLS control link to the phone: a TLS 1.2 client context checked
 * against the CA file from the install folder, a TCP connection, and a handshake over a BIO that
 * wraps the shared control socket. initiate runs the whole setup under the shared library lock and
 * returns kTlsConnected or one of two failure codes that tell the caller whether trying the SSH
 * tunnel is worthwhile. A watchdog worker lives only through the handshake and kicks the socket
 * when it runs too long. cleanup frees the library objects and must run before initiate can
 * succeed again.
 */
#include "link/transport/tls_link.h"

#include <openssl/err.h>

#include <fstream>
#include <mutex>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/tls_socket_bio.h"
#include "platform/os/event.h"
#include "platform/os/paths.h"
#include "softdev/soft_device.h"

namespace zelto::link {

namespace {

constexpr const char* kCaFileName = "caCerts/corvZeltoCaCerts.pem";
// Longer CA paths are cut to this many characters.
constexpr std::size_t kCaPathMax = 1023;
constexpr std::size_t kErrorTextBytes = 256;

// Only tells a missing file apart from one in the wrong format.
bool readable_file(const std::string& path) { return std::ifstream(path).is_open(); }

bool is_ssl_reason(unsigned long code, int reason) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == reason;
}

// Sorts a failed handshake into the two outcomes; `code` receives the error taken from the queue.
int classify_handshake_failure(SSL* ssl, int connect_result, unsigned long* code) {
  // WANT_READ or WANT_WRITE leave `code` untouched, which is why the caller starts it at 0.
  const int ssl_error = SSL_get_error(ssl, connect_result);
  if (ssl_error == SSL_ERROR_WANT_READ) {
    log_err("initiateTLSConn", __LINE__, "TLS: failed to connect with DeskPhone SSL_ERROR_WANT_READ \n");
    return kTlsFailedTrySsh;
  }
  if (ssl_error == SSL_ERROR_WANT_WRITE) {
    log_err("initiateTLSConn", __LINE__, "TLS: failed to connect with DeskPhone SSL_ERROR_WANT_WRITE \n");
    return kTlsFailedTrySsh;
  }
  *code = ERR_get_error();
  // A certificate the callback rejected, or a phone refusing our CA, means the peer is reachable
  // but untrusted, so SSH is not tried.
  if (is_ssl_reason(*code, SSL_R_CERTIFICATE_VERIFY_FAILED)) {
    log_err("initiateTLSConn", __LINE__, "TLS: case 0x14090086: check for server cert\n");
    log_err("initiateTLSConn", __LINE__, "TLS: SSL_connect error %d\n", ssl_error);
    return kTlsFailedNoSsh;
  }
  if (is_ssl_reason(*code, SSL_R_TLSV1_ALERT_UNKNOWN_CA)) return kTlsFailedNoSsh;
  if (*code == 0) log_err("initiateTLSConn", __LINE__, "TLS: SSL_connect error %d\n", ssl_error);
  return kTlsFailedTrySsh;
}

}  // namespace

// An empty or relative install path is put under the executable's folder, and each backslash is
// doubled: "/opt/zelto/" gives "/opt/zelto/caCerts/corvZeltoCaCerts.pem".
std::string tls_ca_file_path(const Settings& settings) {
  const std::string& install_path = settings.install_path;
  std::string folder;
  if (install_path.empty() || install_path.front() != '/') folder = platform::paths::executable_dir() + "/";
  for (char c : install_path) {
    folder += c;
    if (c == '\\') folder += c;
  }
  std::string path = folder + kCaFileName;
  if (path.size() > kCaPathMax) path.resize(kCaPathMax);
  return path;
}

namespace {

// The session's watchdog writes the lines it wrote when it was the main window's timer, which
// the logs of the field are read by.
constexpr const char* kSessionTimerName = "IDT_PROG_DLG_TIMER";
constexpr const char* kSessionTimerFunction = "WndProc";

void session_watchdog_expired(const SoftDevice& device, platform::ControlSocket& socket) {
  const int32_t state = device.Soft_device_state.load();
  log_msg(ZELTO_DBG_INFO, "Recvd WM_TIMER event(%s) for (%d)\n", kSessionTimerName, state);
  // Outside pairing the timeout is only logged; the socket is kicked just while a pairing runs.
  if (state != PAIRING_IN_PROGRESS) return;
  if (int err = socket.kick(); err != 0) log_err(kSessionTimerFunction, __LINE__, "Error %d\n", err);
  log_msg(ZELTO_DBG_INFO, "Connection taking too long, closed and try again\n");
}

}  // namespace

TlsLink::TlsLink(platform::ControlSocket& socket, std::mutex& library_lock)
    : socket_(socket), library_lock_(library_lock) {}

TlsLink::~TlsLink() {
  // The watchdog is stopped and waited for before the objects are freed, so it can no longer kick
  // the socket of a link being torn down.
  if (own_timer_ != nullptr) platform::stop_and_close(own_timer_, platform::kInfinite);
  auto guard = lock_library();
  free_tls();
}

bool TlsLink::has_context() {
  auto guard = lock_library();
  return ctx_ != nullptr;
}

SSL_CTX* TlsLink::init_ctx() {
  // Error strings are loaded so ERR_error_string_n gives readable reasons in the logs.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const SSL_METHOD* method = TLS_client_method();
  if (method == nullptr) {
    log_err("InitCTX", __LINE__, "TLS: failed to create client method\n");
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    log_err("InitCTX", __LINE__, "TLS: failed to create SSL context\n");
    return nullptr;
  }
  // The phone speaks TLS 1.2 only; anything else is refused before it is offered.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  return ctx;
}

int TlsLink::initiate(const TlsSetUp& setup, const std::string& host, uint16_t port) {
  auto guard = lock_library();
  // The phone address is recorded even when the setup below fails.
  if (setup.records_phone_address != nullptr) setup.records_phone_address->set_phone_ip_text(host);
  // A context left from an earlier attempt blocks every new one until cleanup or the destructor
  // frees it; the failures below also leave ctx_ set.
  if (ctx_ != nullptr) {
    log_err("initiateTLSConn", __LINE__, "TLS: SSL context already exist \n");
    disarm_watchdog();
    return kTlsFailedTrySsh;
  }
  log_msg(ZELTO_DBG_DBG, "TLS: creating the context \n");
  const std::string ca_file = tls_ca_file_path(setup.run.settings);

  // Default library initialisation; init_ctx adds the error strings afterwards.
  OPENSSL_init_ssl(0, nullptr);
  ctx_ = init_ctx();
  if (ctx_ == nullptr) {
    log_err("initiateTLSConn", __LINE__, "TLS: Failed to create the connection\n");
    return kTlsFailedTrySsh;
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, tls_verify_callback);

  // The queue is emptied first so a failure reads only this call's errors.
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
    ERR_clear_error();
    if (readable_file(ca_file)) {
      log_err("initiateTLSConn", __LINE__, "TLS: failed, file exists, but doesn't seems to be a proper PEM format\n");
    } else {
      log_err("initiateTLSConn", __LINE__, "TLS: failed, check your CAfile or CApath (%s)\n", ca_file.c_str());
    }
    return kTlsFailedTrySsh;
  }
  log_msg(ZELTO_DBG_DBG, "TLS: succesfully set your CAfile or CApath correctly\n");

  // A failed TCP connection returns kTlsFailedNoSsh, unlike the context and CA failures above.
  if (open_connection(setup.run.program, host, port) != 0) {
    log_err("initiateTLSConn", __LINE__, "TLS: failed to connect with DeskPhone\n");
    return kTlsFailedNoSsh;
  }
  log_msg(ZELTO_DBG_INFO, "TLS: TCP connection successful (%d)\n", socket_.native());

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return kTlsFailedTrySsh;
  BIO* bio = make_control_socket_bio(socket_);
  if (bio == nullptr) return kTlsFailedTrySsh;
  // The one BIO serves both directions and is owned by ssl_ from here, freed with it in free_tls.
  SSL_set_bio(ssl_, bio, bio);

  const int outcome = handshake(setup.session_device);
  // Disarmed whatever the outcome, so no kick can reach a link that is already up.
  disarm_watchdog();
  return outcome;
}

int TlsLink::handshake(const SoftDevice* session_device) {
  arm_watchdog(session_device);
  log_msg(ZELTO_DBG_DBG, "TLS: doing SSL_connect \n");
  ERR_clear_error();
  const int result = SSL_connect(ssl_);
  log_msg(ZELTO_DBG_DBG, "TLS: doing SSL_connect done(%d) \n", result);
  if (result == 1) {
    control_socket_bio_stop_waiting(SSL_get_rbio(ssl_));
    log_msg(ZELTO_DBG_INFO, "TLS: connected to DeskPhone successfully\n");
    return kTlsConnected;
  }
  unsigned long code = 0;
  const int outcome = classify_handshake_failure(ssl_, result, &code);
  char text[kErrorTextBytes];
  ERR_error_string_n(code, text, sizeof(text));
  log_err("initiateTLSConn", __LINE__, "TLS: failed due to (%s)\n", text);
  ERR_clear_error();
  return outcome;
}

void TlsLink::arm_watchdog(const SoftDevice* session_device) {
  platform::ControlSocket* socket = &socket_;
  // The worker waits on its stop event: a stop before kTlsHandshakeWatchdogMs ends it quietly, a
  // timeout kicks the socket, which makes the blocked SSL_connect read an end of file and fail. It
  // captures the socket and device pointers, so disarm_watchdog waits for it to finish.
  own_timer_ = platform::start_worker("tls_watchdog", [socket, session_device] {
    platform::EventObject& stop = *platform::this_worker_stop_event();
    if (platform::wait_one(stop, kTlsHandshakeWatchdogMs) != platform::kWaitTimeout) return;
    if (session_device != nullptr) {
      session_watchdog_expired(*session_device, *socket);
      return;
    }
    if (int err = socket->kick(); err != 0) log_err("runATimerForTLSConnTimeOut", __LINE__, "Error %d\n", err);
    log_msg(ZELTO_DBG_INFO, "Connection taking too long, closed and try again\n");
  });
  // Without a worker the handshake runs with no time limit.
  if (own_timer_ == nullptr) log_err("runATimerForTLSConnTimeOut", __LINE__, "No timer is available.\n");
}

void TlsLink::disarm_watchdog() {
  if (own_timer_ != nullptr) {
    platform::stop_and_close(own_timer_, platform::kInfinite);
    // Reset so the destructor does not stop the same worker twice.
    own_timer_.reset();
  }
}

void TlsLink::free_tls() {
  // The connection is freed before the context it was made from.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
}

void TlsLink::cleanup() {
  // Under the lock, a reader that relocks in read_packet_within finds ssl_ null and returns -1.
  auto guard = lock_library();
  free_tls();
  log_msg(ZELTO_DBG_DBG, "TLS: cleanupTLS \n");
}

}  // namespace zelto::link
