#pragma once
// The TLS library's transport for the control link. Reads and writes go through the ControlSocket
// instead of a raw descriptor, so that a send never raises SIGPIPE, a kick from any thread ends a
// blocked handshake, read or write, and the owner's close can never take the descriptor from under
// the library while it is in a call.
#include <openssl/bio.h>

#include "platform/control_socket.h"

// A new BIO on `socket`; it never closes the socket. nullptr when the library has no memory.
BIO* make_control_socket_bio(platform::ControlSocket& socket);
