// The adapter that carries the PC's address towards the phone.
#include <vector>

#include "link/netwatch/network_adapter.h"
#include "link/pairing/association_steps.h"
#include "link/pairing/pairing_session.h"
#include "platform/net/net_interfaces.h"

namespace zelto::link {

void assoc_record_link_adapter(PairingSession& pairing, uint32_t pc_ip_be) {
  std::vector<platform::NetInterfaceAddress> list;
  const int err = platform::ipv4_interface_addresses(&list);
  if (err != 0) {
    ASSOC_ERR("GetAdaptersInfo failed with error: %lu\n", static_cast<unsigned long>(err));
    return;
  }
  platform::NetInterfaceAddress found;
  if (!platform::interface_for_local_ipv4(list, pc_ip_be, &found)) return;
  char dotted[kAssocDottedBytes];
  assoc_dotted(pc_ip_be, dotted);
  log_msg(ZELTO_DBG_WRN, "Final IP Address : %s\n", dotted);
  // Linux has no adapter description; the interface name stands in for it.
  log_msg(ZELTO_DBG_WRN, "Adapter Type: %d  Desc : %s\n", found.link_type, found.name.c_str());
  log_msg(ZELTO_DBG_WRN, "Adapter ID : %s\n", found.name.c_str());
  setConnectedInterface(pairing, found.name.c_str());
}

}  // namespace zelto::link
