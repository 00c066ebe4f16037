#pragma once
#include <cstdint>

#include "common/settings.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"

namespace zelto::link {

// Ends the SSH client process if one runs (kills and reaps it); true when one was ended.
bool terminate_ssh_client();

// checkSSH_get_pc_ip_address modes.
inline constexpr int kSshCheckStorePcIp = 0;  // store the tunnel connection's local address as pc_ip
inline constexpr int kSshCheckLogOnly = 1;    // only report whether the connection exists
// Results.
inline constexpr int kSshConnectionFound = 1;
inline constexpr int kSshConnectionMissing = -1;
// Whether this PC has a TCP connection to port 22 of `phone_ip_be` (network order): the SSH client's
// link to the phone, on its way or up. kSshCheckStorePcIp stores its local address in `pairing`.
int checkSSH_get_pc_ip_address(PairingSession& pairing, uint32_t phone_ip_be, int mode);

// Sets up the SSH tunnel to the phone's control port (local end 127.0.0.1:6000) for `pairing`,
// which records whether the client process runs; the client is looked for in `config`'s install
// folder. 1 on success, 0 on failure.
int create_ssh_tunnel(PairingSession& pairing, const Settings& config, uint32_t phone_addr_be, uint16_t port_be);

}  // namespace zelto::link
