#pragma once
// The control link's TLS transport: the functions every part of the phone link calls, each acting
// on the session's link (ctl_socket, the main window's watchdog, the phone's address text).
// sendTLSData is declared in link/transport/tls_send.h.
#include <openssl/ssl.h>

#include <string>

#include "link/transport/tls_link.h"
#include "link/transport/tls_send.h"

namespace zelto::link {

TlsLink& session_tls_link();

// 0 connected; -1 failed, the next session attempt uses the SSH tunnel; -2 failed, it does not.
int initiateTLSConn(const char* host, int port);
int OpenConnection(const char* host, int port);
SSL_CTX* InitCTX();
int cert_verify_callback(int preverify_ok, X509_STORE_CTX* store);
void ShowCerts();
void runATimerForTLSConnTimeOut();
// `buf` holds at least kTlsReadBufferBytes.
int readTLSPacket(char* buf);
void cleanupTLS();

// The debug console's test connection: a whole set-up on a socket and TLS objects of its own,
// beside the session's link, released again before it returns. The result is initiateTLSConn's.
int tls_test_connection(const std::string& host, uint16_t port);

}  // namespace zelto::link
