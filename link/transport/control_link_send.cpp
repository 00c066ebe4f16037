#include "link/transport/control_link_send.h"

#include <mutex>

#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "link/transport/tls_send.h"

int send_on_control_link(const void* data, std::size_t len) {
  switch (pairing_session().link_kind.load()) {
    case LINK_TCP: {
      auto guard = pairing_session().lock_ctl_link();
      return pairing_session().ctl_socket.send_all(data, len) == static_cast<long>(len) ? 0 : -1;
    }
    case LINK_TLS:
      // The lock is not recursive: sendTLSData takes it itself.
      return sendTLSData(data, static_cast<int>(len)) == static_cast<int>(len) ? 0 : -1;
    default:
      return 0;
  }
}
