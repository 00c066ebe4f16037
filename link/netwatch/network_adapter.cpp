/*
 * Stores and fetches the connected adapter's name in a pairing session, and logs every store, null
 * included.
 */
#include "link/netwatch/network_adapter.h"

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"

namespace zelto::link {

void setConnectedInterface(PairingSession& pairing, const char* name) {
  pairing.set_adap_id(name);
  if (name != nullptr) {
    log_msg(ZELTO_DBG_WRN, "setConnectedInterface %s\n", name);
  } else {
    log_msg(ZELTO_DBG_WRN, "setConnectedInterface NULL\n");
  }
}

// Returns by value, so each call gives a fresh snapshot.
std::string connected_interface(const PairingSession& pairing) { return pairing.get_adap_id(); }

}  // namespace zelto::link
