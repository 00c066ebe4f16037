#pragma once
// Messages to the phone, asked for by kind number and built and sent at once on the caller's
// thread. Each document goes out whole under ctl_link_lock, so documents of different threads never
// interleave on the link. No document is ever written to the log: the pairing proof, the PC's SRTP
// key and the relayed sign-in data leave the program only on the control link.
#include <cstdint>

#include "common/xml_escape.h"
#include "common/xml_kinds.h"
#include "link/link_namespace.h"

namespace zelto::link {

// Builds and sends request `kind`. `text` (at most 511 bytes are read) is used by kinds 19-22,
// which escape it, and 25, which inserts it as it is. 0 when sent, or when no link exists yet and
// nothing is sent; -1 when the send failed.
int prepare_and_send_request(int kind, const char* text);

// Builds and sends response `kind`. `texts` (kind 5 only) are the three sign-in slots: the account
// SIP URI, the user name and the password, each already escaped (escape_xml_chars). Result as for
// requests.
int prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes] = nullptr);

// Values that requests carry but other parts of the link own. The pairing session and the
// association install them; a missing one gives: no PC address (0.0.0.0), no SSH tunnel, an
// empty proof, and nothing to empty on a GRUU request.
struct XmlRequestSources {
  // The PC's IPv4 address towards the phone, first octet in the first byte (request 24).
  uint32_t (*pc_ip)() = nullptr;
  // Non-zero while the control link goes through the SSH tunnel (request 29).
  int (*use_ssh_tunnel)() = nullptr;
  // Writes the 128-character pairing proof and its zero into `out` (at least 129 bytes).
  void (*make_passcode_secret)(char* out) = nullptr;
  // Empties the held GRUU text; a GRUU request asks the phone for a new one (request 1).
  void (*clear_gruu)() = nullptr;
};
// May be called from any thread; each request reads the sources installed at its start.
void set_xml_request_sources(const XmlRequestSources& sources);

}  // namespace zelto::link
