#pragma once
// What the pairing dialogs hand to the pairing session besides the pair mode and code (which live
// with the configuration). The dialogs write these on the main thread before they set the
// manual-pair event; the session thread reads them after its wait on that event.
#include <atomic>
#include <cstdint>

// The phone address typed in the IP pairing dialog, first octet in the first byte (network
// order); 0 means none, and the session then does not use it.
extern std::atomic<uint32_t> ip_pairing_address;
// 1 once the user paired again while a pairing attempt was running; the retry policy stops
// retrying, and the session end clears it.
extern std::atomic<int> force_stop_retry;
