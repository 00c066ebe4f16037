/*
 * Builds the real SessionHooks: each lambda hands the real transport, association or set-up
 * routine the parts of SessionInputs it needs.
 */
#include "link/pairing/session_hooks.h"

#include "link/pairing/association.h"
#include "link/pairing/session_inputs.h"
#include "link/pairing/session_setup.h"
#include "link/transport/ssh_client.h"
#include "link/transport/tls_transport.h"

namespace zelto::link {

SessionHooks real_session_hooks() {
  SessionHooks h;
  h.initiate_tls = [](const SessionInputs& in, const char* host, int port) {
    // TLS runs on the pairing session's own TLS link, with a set-up record built from the run, the
    // pairing session and the device.
    return initiateTLSConn(in.pairing.tls_link(), TlsSetUp{in.run, &in.pairing, &in.device}, host, port);
  };
  h.cleanup_tls = [](const SessionInputs& in) { cleanupTLS(in.pairing.tls_link()); };
  h.create_ssh_tunnel = [](const SessionInputs& in, uint32_t addr_be, uint16_t port_be) {
    // The tunnel takes the pairing session and the run's settings.
    return create_ssh_tunnel(in.pairing, in.run.settings, addr_be, port_be);
  };
  h.start_assoc_client = [](const SessionInputs& in, uint32_t addr_be, uint16_t port_be) {
    // The association client runs on the inputs' requests and the media streams.
    return start_assoc_client(in.requests(), in.streams, addr_be, port_be);
  };
  h.run_session = [](const SessionInputs& in, uint32_t addr_be, const DeviceEvents* whole_run) {
    run_session_setup_and_teardown(in, addr_be, whole_run);
  };
  return h;
}

}  // namespace zelto::link
