/*
 * Defines the shared disconnect flag, which is 0 at program start.
 */
#include "link/session_flags.h"

std::atomic<int> vdi_disconnected{0};
