#include "link/pairing/session_state.h"

std::atomic<uint32_t> media_phone_ip{0};
std::atomic<uint16_t> media_port{0};
std::atomic<uint32_t> pc_ip{0};
platform::ControlSocket media_socket;
std::atomic<int> pb_session_ok{0};
std::atomic<int> mic_session_ok{0};
