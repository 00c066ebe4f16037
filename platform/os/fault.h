#pragma once
// Fault injection for failure paths that the real facility cannot be made to take on demand.
// Points are plain strings such as "thread_start:discovery_server". A process reads its initial
// faults from the environment variable ZELTO_FAULTS ("point,point:count,..."; count defaults to 1,
// "*" for always).
#include <string_view>

namespace platform {

// Makes the next `count` checks of `point` fail (-1: every check).
void inject_fault(std::string_view point, int count = 1);
void clear_faults();
// True when a fault is pending for `point` (and uses one up).
bool take_fault(std::string_view point);

}  // namespace platform
