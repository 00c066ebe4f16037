#pragma once
// State of the soft USB device shared with the shell.
#include <atomic>
#include <cstdint>

// Sequence number of the last USB/IP request seen; the supervisor clears it before each session.
extern std::atomic<uint32_t> last_seqnum;
// Set by the first request of the program's run and never cleared.
extern std::atomic<uint32_t> first_req_seen;
// Set by the debug console's "stopPBAck": consumed playback slots are freed but never acknowledged.
extern std::atomic<int> stop_pb_ack;
