#pragma once
// State of the soft USB device shared with the shell.
#include <atomic>
#include <cstdint>

// Sequence number of the last USB/IP request seen; the supervisor clears it before each session.
extern std::atomic<uint32_t> last_seqnum;
