#pragma once
// The machine's network interfaces and their IPv4 addresses (getifaddrs).
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct NetInterfaceAddress {
  std::string name;      // interface name, for example "eth0" or "lo"
  uint32_t ipv4_be = 0;  // one of its IPv4 addresses, network order
  bool loopback = false;
  int link_type = -1;  // ARPHRD_* hardware type from sysfs; -1 when unknown
};

// Every IPv4 address of every interface, in the system's order. Returns 0 or an errno value.
int ipv4_interface_addresses(std::vector<NetInterfaceAddress>* out);

// The interface that carries the local address `addr_be` (network order): the first whose address
// equals it; for an address in 127.0.0.0/8 that no interface lists, the loopback interface (which
// answers for the whole block). False when none does.
bool interface_for_local_ipv4(const std::vector<NetInterfaceAddress>& list, uint32_t addr_be,
                              NetInterfaceAddress* found);

}  // namespace platform
