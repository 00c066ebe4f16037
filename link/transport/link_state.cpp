/*
 * Defines the link kind, starting at LINK_NONE, and the mutex ctl_link_lock, both of them
 * program-wide.
 */
#include "link/transport/link_state.h"

std::atomic<int> link_kind{LINK_NONE};
std::mutex ctl_link_lock;
