#pragma once
// The rig's stand-ins for hardware (the simulated USB host, the phone, the bus driver and the
// guest machine of the kernel tests) run in the real-time policy where the run may raise them, below
// Norvex's own audio threads: a host controller, a desk phone or a PC's USB stack keeps its 10 ms
// periods whatever else the machine does, and a test with every core busy must not hold the stand-ins
// up more than the hardware would be.
#include <string>
#include <vector>

namespace testing_support {

// The command that starts a program in that policy, for shell scripts.
inline constexpr const char* kRigRealtime = "/usr/bin/chrt -f 10";

// The words that start a program in that policy (empty where the run may not raise it: the program
// then runs as it is).
const std::vector<std::string>& rig_realtime_prefix();

}  // namespace testing_support
