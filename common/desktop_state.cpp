/*
 * Definitions of the desktop flags declared in the header, each starting at 0.
 */
#include "common/desktop_state.h"

std::atomic<int> pc_lock_status{0};
std::atomic<int> suspend_state{0};
std::atomic<int> exit_requested{0};
std::atomic<int> unpair_requested{0};
