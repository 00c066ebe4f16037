#include "link/pairing/session_state.h"

std::atomic<int> link_down{0};
std::atomic<int> use_ssh_tunnel{1};
std::atomic<int> fallback_to_ssh{0};
std::atomic<uint32_t> phone_ip{0};
std::atomic<uint32_t> phone_fw_version{0};
std::atomic<uint32_t> media_phone_ip{0};
std::atomic<uint16_t> media_port{0};
std::atomic<uint32_t> pc_ip{0};
platform::ControlSocket media_socket;
std::atomic<int> newXmlFormat{0};
std::atomic<int32_t> phone_keepalive_age{0};
std::atomic<int32_t> unpaired_countdown{0};
std::atomic<int> pb_session_ok{0};
std::atomic<int> mic_session_ok{0};
