#include "link/network_sink.h"

// The network-change watcher comes with the SSH tunnel; until then there is no sink to register.
bool create_network_sink() { return false; }
void release_network_sink() {}
