#pragma once
// What the link acts on during a session: the run around it, the pairing session (the control
// link and the flags the session shares), the device (its state, HID requests and flags), the
// media streams and the shell's events. The session thread gets it with its inputs and hands it
// to the reception of the control link and to each handler of the phone's documents.
#include "common/run.h"
#include "common/shell_events.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/xml/xml_requests.h"
#include "media/media_streams.h"
#include "softdev/soft_device.h"

namespace zelto::link {

struct LinkContext {
  Run run;
  PairingSession& pairing;
  SoftDevice& device;
  MediaStreams& streams;
  ShellEvents& shell;

  // What the session's messages to the phone are built from and sent on.
  RequestContext requests() const { return RequestContext{run, pairing, device}; }
};

}  // namespace zelto::link
