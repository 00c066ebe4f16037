#include "link/pairing/session_stop.h"

#include "common/program.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/event.h"

namespace zelto::link {

int SessionStopReactions::kick_session() { return pairing_.ctl_socket.kick(); }

// The event among the stopping program's names: the installed program may be another one.
bool SessionStopReactions::release_waiting_session(Program& owner) {
  platform::Event ev = owner.event_names().create(kManualPairEventName, platform::ResetMode::Auto, false);
  if (!ev) return false;
  ev->set();
  return true;
}

}  // namespace zelto::link
