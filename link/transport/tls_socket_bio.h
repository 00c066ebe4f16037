#pragma once
// The TLS library's transport for the control link. Reads and writes go through the ControlSocket
// instead of a raw descriptor, so that a send never raises SIGPIPE, a kick from any thread ends a
// blocked handshake, read or write, and the owner's close can never take the descriptor from under
// the library while it is in a call.
#include <openssl/bio.h>

#include "platform/net/control_socket.h"

namespace zelto::link {

// A new BIO on `socket`; it never closes the socket. nullptr when the library has no memory.
// Its reads wait for data, as the handshake needs.
BIO* make_control_socket_bio(platform::ControlSocket& socket);

// After the handshake: reads that never wait. A read with no data there tells the library to try
// again (SSL_ERROR_WANT_READ), so that a record that stops halfway never keeps its reader inside
// the library, and under the link's lock, while the phone is silent.
void control_socket_bio_stop_waiting(BIO* bio);
// Whether a read found no data since the last call (and clears the mark).
bool control_socket_bio_ran_dry(BIO* bio);

}  // namespace zelto::link
