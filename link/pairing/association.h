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

// `phone_addr_be`: the phone's IPv4 address, network order; `port_be`: its control port, network
// order. Installs the request sources the association's requests need (see
// install_association_request_sources).
int start_assoc_client(uint32_t phone_addr_be, uint16_t port_be);

// The values requests carry during a session: the PC's address from pc_ip, the tunnel flag from
// use_ssh_tunnel, the pairing proof for phone_ip, and the emptying of the held GRUU.
void install_association_request_sources();

}  // namespace zelto::link
