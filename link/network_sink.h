#pragma once
// The network-change sink: created, registered and released by WinMain.

// Creates and registers the sink; false when it cannot be created (the program goes on without).
bool create_network_sink();
// Unregisters and releases the sink (no-op when none).
void release_network_sink();
