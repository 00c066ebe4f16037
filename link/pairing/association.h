#pragma once
// The association: turns the session's transport into an associated control link. It opens the
// TCP connection itself on the TCP roads (straight to the phone or to the SSH tunnel's local end),
// sets up the playback-mode sockets, finds the PC's address towards the phone and the adapter that
// carries it, proves the pairing code when asked, fetches the GRUU and the media port, and
// announces the program version, the PC's address and its lock state.
//
// Runs on the session thread before any other session thread exists; it is the only reader of
// the control link meanwhile. The sockets it creates stay for the session to close.
#include <cstdint>

#include "link/link_namespace.h"
#include "link/xml/xml_requests.h"
#include "media/media_streams.h"

namespace zelto::link {

// Results of start_assoc_client.
inline constexpr int kAssocAssociated = 1;
// The phone closed the link while a reply was awaited, the media socket could not be created, or
// the phone's media port was empty.
inline constexpr int kAssocClosed = 0;
inline constexpr int kAssocFailed = -2;

// How long the association waits for each of the phone's replies (program time). A phone that
// takes a request and never answers fails the association as a closed link does.
inline constexpr uint32_t kAssocReplyTimeoutMs = 5000;

// Associates `ctx`'s control link; the media port and the PC's address go to `streams`.
// `phone_addr_be`: the phone's IPv4 address, network order; `port_be`: its control port, network
// order.
int start_assoc_client(const RequestContext& ctx, MediaStreams& streams, uint32_t phone_addr_be, uint16_t port_be);

}  // namespace zelto::link
