#pragma once
// The PC's address, which the session shares with the other threads of the program, read and
// written whole (an atomic). The rest of the session's values live in the pairing session
// (pairing_session.h), the media stream's in the media streams (media/media_streams.h).
#include <atomic>
#include <cstdint>

// The PC's IPv4 address towards the phone (network order); 0 when unknown.
extern std::atomic<uint32_t> pc_ip;
