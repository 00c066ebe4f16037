#pragma once
// The control link's TLS transport: the functions every part of the phone link calls, each acting
// on the link it is given (the session's is its pairing session's tls_link(): ctl_socket, the
// handshake's watchdog, the phone's address text).
#include <openssl/ssl.h>

#include <string>

#include "link/transport/tls_link.h"

namespace zelto::link {

// 0 connected; -1 failed, the next session attempt uses the SSH tunnel; -2 failed, it does not.
int initiateTLSConn(TlsLink& link, const TlsSetUp& setup, const char* host, int port);
int OpenConnection(TlsLink& link, Program& program, const char* host, int port);
SSL_CTX* InitCTX();
int cert_verify_callback(int preverify_ok, X509_STORE_CTX* store);
void ShowCerts(TlsLink& link);
void runATimerForTLSConnTimeOut(TlsLink& link, const SoftDevice* session_device);
// `buf` holds at least kTlsReadBufferBytes.
int readTLSPacket(TlsLink& link, char* buf);
// Writes a whole message on `link` (takes the library lock itself): len, or -1.
int sendTLSData(TlsLink& link, const void* data, int len);
void cleanupTLS(TlsLink& link);

// The debug console's test connection: a whole set-up with `run` on a socket and TLS objects of
// its own, beside `session_link` (whose library lock it shares), released again before it
// returns. The result is initiateTLSConn's.
int tls_test_connection(const Run& run, TlsLink& session_link, const std::string& host, uint16_t port);

}  // namespace zelto::link
