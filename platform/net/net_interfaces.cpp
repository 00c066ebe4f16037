/*
 * Lists the IPv4 addresses of the machine's interfaces through getifaddrs, adding each interface's
 * hardware type read from sysfs. It also maps a local address back to the interface that carries
 * it.
 */
#include "platform/net/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

constexpr uint32_t kLoopbackNet = 0x7F000000u;   // 127.0.0.0, host order
constexpr uint32_t kLoopbackMask = 0xFF000000u;  // /8

// Returns -1 when the sysfs file is missing or does not start with a number.
int read_link_type(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/type");
  int type = -1;
  if (!(in >> type)) return -1;
  return type;
}

}  // namespace

int ipv4_interface_addresses(std::vector<NetInterfaceAddress>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  // out has already been cleared, so on failure the caller gets an empty list.
  if (::getifaddrs(&list) != 0) return errno;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without an address or of another family are skipped. An interface can appear once
    // for each address it has.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    NetInterfaceAddress entry;
    entry.name = it->ifa_name;
    entry.ipv4_be = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.link_type = read_link_type(entry.name);
    out->push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return 0;
}

bool interface_for_local_ipv4(const std::vector<NetInterfaceAddress>& list, uint32_t addr_be,
                              NetInterfaceAddress* found) {
  for (const auto& entry : list) {
    if (entry.ipv4_be == addr_be) {
      *found = entry;
      return true;
    }
  }
  if ((ntohl(addr_be) & kLoopbackMask) != kLoopbackNet) return false;
  for (const auto& entry : list) {
    if (entry.loopback) {
      *found = entry;
      return true;
    }
  }
  return false;
}

}  // namespace platform
