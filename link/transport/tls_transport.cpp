#include "link/transport/tls_transport.h"

#include "link/pairing/pairing_session.h"

namespace zelto::link {

TlsLink& session_tls_link() { return pairing_session().tls_link(); }

int initiateTLSConn(const char* host, int port) {
  return session_tls_link().initiate(host != nullptr ? host : "", static_cast<uint16_t>(port));
}

int OpenConnection(const char* host, int port) {
  return session_tls_link().open_connection(host != nullptr ? host : "", static_cast<uint16_t>(port));
}

SSL_CTX* InitCTX() { return TlsLink::init_ctx(); }

int cert_verify_callback(int preverify_ok, X509_STORE_CTX* store) { return tls_verify_callback(preverify_ok, store); }

void ShowCerts() { session_tls_link().show_certs(); }

void runATimerForTLSConnTimeOut() { session_tls_link().arm_watchdog(); }

int readTLSPacket(char* buf) { return session_tls_link().read_packet(buf); }

int sendTLSData(const void* data, int len) { return session_tls_link().send(data, len); }

void cleanupTLS() { session_tls_link().cleanup(); }

int tls_test_connection(const std::string& host, uint16_t port) {
  platform::ControlSocket socket;
  int result = 0;
  {
    TlsLink link(socket, TlsLink::Watchdog::OwnTimer, false);
    result = link.initiate(host, port);
    link.cleanup();
  }
  socket.close();
  return result;
}

}  // namespace zelto::link
