#pragma once
// The session's part of a program stop, installed on the program by the shell at start-up: the
// session's control link kicked, so that its blocked read or wait ends, and a session that waits
// for the user released.
#include "common/program.h"
#include "link/link_namespace.h"

namespace zelto::link {

class SessionStopReactions final : public StopReactions {
 public:
  int kick_session() override;
  bool release_waiting_session(Program& owner) override;
};

}  // namespace zelto::link
