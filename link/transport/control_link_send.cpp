/*
 * Forwards to the link that the pairing session currently holds.
 */
#include "link/transport/control_link_send.h"

#include "link/pairing/pairing_session.h"

namespace zelto::link {

int send_on_control_link(const void* data, std::size_t len) { return pairing_session().control_link().send(data, len); }

}  // namespace zelto::link
