#pragma once
// Values of the playback mode's media stream, and the PC's address, that the session shares with
// the other threads of the program. Each is a single integer read and written whole (atomics). The
// rest of the session's values live in the pairing session (pairing_session.h).
#include <atomic>
#include <cstdint>

#include "platform/net/control_socket.h"

// Playback mode: the phone's media address (network order) and media port (host order).
extern std::atomic<uint32_t> media_phone_ip;
extern std::atomic<uint16_t> media_port;
// The PC's IPv4 address towards the phone (network order); 0 when unknown.
extern std::atomic<uint32_t> pc_ip;
// Playback mode: the media UDP socket (owned by the session; other threads only kick it).
extern platform::ControlSocket media_socket;
// The phone acknowledged the speaker / microphone stream.
extern std::atomic<int> pb_session_ok;
extern std::atomic<int> mic_session_ok;
