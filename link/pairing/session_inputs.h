#pragma once
// What one session thread runs with, handed to it by the shell's session loop: what the link acts
// on (the run around the session and the objects that outlive it: the pairing inputs and flags,
// the device, the media streams, the shell's events) and the routines the session calls out to.
// The session's set-up makes its Session from these; every step below takes the part it touches.
#include "link/link_namespace.h"
#include "link/pairing/session_hooks.h"
#include "link/xml/link_context.h"

namespace zelto::link {

struct SessionInputs : LinkContext {
  SessionHooks hooks;
};

}  // namespace zelto::link
