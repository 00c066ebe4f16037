/*
 * Defines the pairing session's shared flags, which start at 0 and PAIR_ERR_NONE.
 */
#include "link/pairing/session_flags.h"

std::atomic<int> vdi_disconnected{0};
std::atomic<int> pair_error_state{PAIR_ERR_NONE};
