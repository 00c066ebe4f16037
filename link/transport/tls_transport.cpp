/*
 * Forwards each transport entry point to the TlsLink it is given, turning a null host into an
 * empty string and narrowing the port to uint16_t. The test connection runs a throwaway link
 * beside the session's, sharing only its library lock.
 */
#include "link/transport/tls_transport.h"

namespace zelto::link {

int initiateTLSConn(TlsLink& link, const TlsSetUp& setup, const char* host, int port) {
  return link.initiate(setup, host != nullptr ? host : "", static_cast<uint16_t>(port));
}

int OpenConnection(TlsLink& link, Program& program, const char* host, int port) {
  return link.open_connection(program, host != nullptr ? host : "", static_cast<uint16_t>(port));
}

SSL_CTX* InitCTX() { return TlsLink::init_ctx(); }

int cert_verify_callback(int preverify_ok, X509_STORE_CTX* store) { return tls_verify_callback(preverify_ok, store); }

void ShowCerts(TlsLink& link) { link.show_certs(); }

void runATimerForTLSConnTimeOut(TlsLink& link, const SoftDevice* session_device) { link.arm_watchdog(session_device); }

int readTLSPacket(TlsLink& link, char* buf) { return link.read_packet(buf); }

int sendTLSData(TlsLink& link, const void* data, int len) { return link.send(data, len); }

void cleanupTLS(TlsLink& link) { link.cleanup(); }

int tls_test_connection(const Run& run, TlsLink& session_link, const std::string& host, uint16_t port) {
  platform::ControlSocket socket;
  int result = 0;
  {
    TlsLink link(socket, session_link.library_lock());
    // With only the run, no phone address is recorded and the watchdog kicks this socket whenever
    // it expires.
    result = link.initiate(TlsSetUp{run}, host, port);
    link.cleanup();
  }
  // The link is gone by now, and cleanup() leaves the socket to its owner, so it is closed here.
  socket.close();
  return result;
}

}  // namespace zelto::link
