#pragma once
// Writing to the control link by its kind, so that whole messages never interleave.
#include <cstddef>

// Sends `len` bytes as one message: LINK_TCP under ctl_link_lock on ctl_socket, LINK_TLS through
// sendTLSData (which takes the lock itself), no link kind: nothing sent. 0 when sent or when
// nothing was to be sent; -1 when the send failed.
int send_on_control_link(const void* data, std::size_t len);
