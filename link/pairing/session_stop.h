#pragma once
// The session's part of a program stop, installed on the program by the shell at start-up: the
// control link of the pairing session it was made for kicked, so that the session's blocked read
// or wait ends, and a session that waits for the user released.
#include "common/program.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"

namespace zelto::link {

class SessionStopReactions final : public StopReactions {
 public:
  // `pairing` lives as long as the program the reactions are installed on.
  explicit SessionStopReactions(PairingSession& pairing) : pairing_(pairing) {}

  int kick_session() override;
  bool release_waiting_session(Program& owner) override;

 private:
  PairingSession& pairing_;
};

}  // namespace zelto::link
