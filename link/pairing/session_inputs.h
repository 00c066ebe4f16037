#pragma once
// What one session thread runs with, handed to it by the shell's session loop: the run around it
// and the objects that outlive the session (the pairing inputs and flags, the device, the media
// streams), the shell's events and the routines the session calls out to. The session's set-up
// makes its Session from these; every step below takes the part it touches.
#include "common/run.h"
#include "common/shell_events.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_hooks.h"
#include "media/media_streams.h"
#include "softdev/soft_device.h"

namespace zelto::link {

struct SessionInputs {
  Run run;
  PairingSession& pairing;
  SoftDevice& device;
  MediaStreams& streams;
  ShellEvents& shell;
  SessionHooks hooks;
};

}  // namespace zelto::link
