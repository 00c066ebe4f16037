#pragma once
// The network-change sink: one for the whole run, created and registered at start-up and
// unregistered and released at exit by WinMain.

#include "link/netwatch/network_watch.h"

namespace zelto::link {

// Creates the sink watching `link` and registers it (starts the listener). False when it cannot
// be created; a registration that fails leaves the sink in place without events (its error lines
// say why).
bool create_network_sink(const WatchedLink& link);
// Unregisters (stops and joins the listener) and releases the sink; nothing when there is none.
void release_network_sink();

}  // namespace zelto::link
