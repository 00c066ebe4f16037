#pragma once
// Messages to the phone, asked for by kind number and built and sent at once on the caller's
// thread. Each document goes out whole under ctl_link_lock, so documents of different threads never
// interleave on the link. No document is ever written to the log: the pairing proof, the PC's SRTP
// key and the relayed sign-in data leave the program only on the control link.
#include <cstdint>

#include "common/run.h"
#include "common/xml_escape.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "softdev/soft_device.h"

namespace zelto::link {

// What a message to the phone is built from and sent on: the run (the mode and the PC's lock
// state), the pairing session (its control link, the PC's address towards the phone, the tunnel
// flag, the pairing code and the phone address the proof is made for) and the device (whose held
// GRUU a GRUU request empties, as it asks the phone for a new one).
struct RequestContext {
  Run run;
  PairingSession& pairing;
  SoftDevice& device;
};

// Builds and sends request `kind`. `text` (at most 511 bytes are read) is used by kinds 19-22,
// which escape it, and 25, which inserts it as it is. 0 when sent, or when no link exists yet and
// nothing is sent; -1 when the send failed.
int prepare_and_send_request(const RequestContext& ctx, int kind, const char* text);

// Builds and sends response `kind` on `pairing`'s control link. `texts` (kind 5 only) are the
// three sign-in slots: the account SIP URI, the user name and the password, each already escaped
// (escape_xml_chars). Result as for requests.
int prepare_and_send_response(PairingSession& pairing, int kind, const char (*texts)[kXmlTextSlotBytes] = nullptr);

}  // namespace zelto::link
