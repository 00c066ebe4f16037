/*
 * Defines the shared PC address, which starts at 0 (unknown).
 */
#include "link/pairing/session_state.h"

std::atomic<uint32_t> pc_ip{0};
