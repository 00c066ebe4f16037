#include "link/ssh_client.h"

std::atomic<int> ssh_process_started{0};

// The SSH tunnel is not built yet, so no client process is ever started.
bool terminate_ssh_client() { return false; }

// Until the TCP table is read, no tunnel connection is ever seen: the association then stops its
// connect retries at the short limit and finds no PC address through the tunnel.
int checkSSH_get_pc_ip_address(uint32_t, int) { return kSshConnectionMissing; }

// No SSH client is started in this build yet: the tunnel road fails the way a failed tunnel does.
int create_ssh_tunnel(uint32_t /*phone_addr_be*/, uint16_t /*port_be*/) { return 0; }
