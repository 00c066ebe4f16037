#pragma once
// The adapter that carries the control link, recorded while a link is up so that the network
// watcher can tell whether a network change concerns the link. Empty when no link is up. The
// pairing session keeps it (pairing_session.h).
#include <cstddef>
#include <string>

#include "link/link_namespace.h"

namespace zelto::link {

class PairingSession;

// The name with its terminating zero: at most 259 characters are kept.
inline constexpr std::size_t kAdapIdBytes = 260;

// Records `name` (at most kAdapIdBytes - 1 characters) in `pairing` or, for null, clears the record.
void setConnectedInterface(PairingSession& pairing, const char* name);
// A copy of the name `pairing` recorded ("" when none).
std::string connected_interface(const PairingSession& pairing);

}  // namespace zelto::link
