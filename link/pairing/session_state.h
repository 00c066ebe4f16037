#pragma once
// Values of the pairing session shared with the other threads of the program. Each is a single
// integer read and written whole (atomics); texts and addresses that need more live behind their
// own accessors (link/pairing/phone_address.h).
#include <atomic>
#include <cstdint>

#include "platform/net/control_socket.h"

// 1 ends the session's receive loop; cleared just before the worker threads start.
extern std::atomic<int> link_down;
// 1: a TCP control link goes through the SSH tunnel; 0: plain TCP. 1 at session start.
extern std::atomic<int> use_ssh_tunnel;
// 1: the previous TLS attempt asked for the SSH tunnel next time; while set, TLS is not tried.
extern std::atomic<int> fallback_to_ssh;
// The phone's IPv4 address (network order) when the TLS road is taken; 0 otherwise.
extern std::atomic<uint32_t> phone_ip;
// The phone's firmware version from the last discovery datagram: major << 16 | minor << 8 | patch.
extern std::atomic<uint32_t> phone_fw_version;
// Playback mode: the phone's media address (network order) and media port (host order).
extern std::atomic<uint32_t> media_phone_ip;
extern std::atomic<uint16_t> media_port;
// The PC's IPv4 address towards the phone (network order); 0 when unknown.
extern std::atomic<uint32_t> pc_ip;
// Playback mode: the media UDP socket (owned by the session; other threads only kick it).
extern platform::ControlSocket media_socket;
// 1 on the paths where the phone speaks the newer sign-in help format.
extern std::atomic<int> newXmlFormat;
// Seconds (in steps of 10) since the phone's last one-byte keep-alive.
extern std::atomic<int32_t> phone_keepalive_age;
// Holds back the heartbeat's promotion to PAIRED after the phone said "UnPaired".
extern std::atomic<int32_t> unpaired_countdown;
// The phone acknowledged the speaker / microphone stream.
extern std::atomic<int> pb_session_ok;
extern std::atomic<int> mic_session_ok;
