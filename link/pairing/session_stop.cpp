#include "link/pairing/session_stop.h"

#include "common/program.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/event.h"

namespace zelto::link {

int SessionStopReactions::kick_session() { return pairing_session().ctl_socket.kick(); }

bool SessionStopReactions::release_waiting_session() {
  platform::Event ev = create_named_event(kManualPairEventName, platform::ResetMode::Auto, false);
  if (!ev) return false;
  ev->set();
  return true;
}

}  // namespace zelto::link
