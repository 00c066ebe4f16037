// The values the association's requests (and the session's later ones) carry.

#include "link/link_namespace.h"
#include "link/pairing/association.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/passcode.h"
#include "link/xml/xml_requests.h"
#include "softdev/soft_device.h"

namespace zelto::link {

namespace {

uint32_t source_pc_ip() { return pairing_session().pc_ip.load(); }
int source_use_ssh_tunnel() { return pairing_session().use_ssh_tunnel.load(); }
// The secret is derived from the phone's address as stored when the request is built.
void source_passcode_secret(char* out) { make_passcode_secret(out, pairing_session().phone_ip.load()); }
void source_clear_gruu() { soft_device().hid_requests.clear_gruu_text(); }

}  // namespace

// Registers plain functions that read the shared pairing session and soft device at call time.
// Each request therefore carries the values current when it is built, such as the pc_ip that the
// address search stores.
void install_association_request_sources() {
  XmlRequestSources sources;
  sources.pc_ip = source_pc_ip;
  sources.use_ssh_tunnel = source_use_ssh_tunnel;
  sources.make_passcode_secret = source_passcode_secret;
  sources.clear_gruu = source_clear_gruu;
  set_xml_request_sources(sources);
}

}  // namespace zelto::link
