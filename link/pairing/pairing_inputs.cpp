/*
 * Defines the two dialog-to-session atomics, both starting at 0 (none).
 */
#include "link/pairing/pairing_inputs.h"

std::atomic<uint32_t> ip_pairing_address{0};
std::atomic<int> force_stop_retry{0};
