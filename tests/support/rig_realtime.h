#pragma once
// The rig's stand-ins for hardware (the simulated USB host, the phone, the bus driver and the
// guest machine of the kernel tests) run in the real-time policy where the run may raise them, below
// Norvex's own audio threads: a host controller, a desk phone or a PC's USB stack keeps its 10 ms
// periods whatever else the machine does, and a test with every core busy must not hold the stand-ins
// up more than the hardware would be.
#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// The command that starts a program in that policy, for shell scripts, and its priority.
inline constexpr const char* kRigRealtime = "/usr/bin/chrt -f 10";
inline constexpr int kRigRealtimePriority = 10;

// The words that start a program in that policy (empty where the run may not raise it: the program
// then runs as it is).
const std::vector<std::string>& rig_realtime_prefix();

// The threads of process `pid` that run under a normal (time-sharing, batch or idle) policy.
std::vector<pid_t> normal_policy_threads(pid_t pid);

// Puts those threads into the rig's policy: for a program that sets its own threads' policy at its
// start and so leaves the one it was started in. False when one of them could not be raised.
bool raise_normal_threads(pid_t pid);

}  // namespace testing_support
