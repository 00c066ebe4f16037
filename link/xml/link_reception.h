#pragma once
// The session thread's reading of the control link: every read is cut into the phone's documents,
// which are dispatched in order, and the phone's one-byte keep-alives are counted, until the link
// goes down.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/pairing/pairing_session.h"
#include "link/xml/link_context.h"

namespace zelto::link {

// A receive buffer: one read of at most kLinkRxBufferBytes - 1 bytes and a terminating zero.
inline constexpr std::size_t kLinkRxBufferBytes = 1024;

// One read from the control link `pairing` chose into `buf` (kLinkRxBufferBytes long). Bytes
// read, zero-terminated; 0 when the phone closed the link; -1 on failure, with the socket error in
// *err when given. A kicked socket is a failure, not a close. Before a choice nothing is read: -1.
int zelto_link_recv(PairingSession& pairing, char* buf, int* err = nullptr);

// Reads `ctx`'s control link and dispatches with `ctx` until link_down is set (tested before every
// read) or a read ends the link; on return link_down is 1. Each of the phone's one-byte
// keep-alives sets the session's `phone_keepalive_age` back to 0.
void run_control_link_reception(const LinkContext& ctx, std::atomic<int32_t>& phone_keepalive_age);

}  // namespace zelto::link
