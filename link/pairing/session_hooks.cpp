#include "link/pairing/session_hooks.h"

#include "link/pairing/association.h"
#include "link/pairing/session_setup.h"
#include "link/transport/ssh_client.h"
#include "link/transport/tls_transport.h"

namespace zelto::link {

namespace {

SessionHooks real_hooks() {
  SessionHooks h;
  h.initiate_tls = [](const char* host, int port) { return initiateTLSConn(host, port); };
  h.cleanup_tls = [] { cleanupTLS(); };
  h.create_ssh_tunnel = [](uint32_t addr_be, uint16_t port_be) { return create_ssh_tunnel(addr_be, port_be); };
  h.start_assoc_client = [](uint32_t addr_be, uint16_t port_be) { return start_assoc_client(addr_be, port_be); };
  h.run_session = [](uint32_t addr_be, const DeviceEvents* whole_run) {
    run_session_setup_and_teardown(addr_be, whole_run);
  };
  return h;
}

SessionHooks hooks = real_hooks();

}  // namespace

SessionHooks& session_hooks() { return hooks; }
void reset_session_hooks() { hooks = real_hooks(); }

}  // namespace zelto::link
