#pragma once
// A whole session run for the tunnel road: like start_session_run, plus the phone's OpenSSH server
// on the phone's address in the same network namespace. The namespace also has a mount namespace
// of its own in which the phone's SSH account and its password live in private copies of the
// account files, so the run never touches this machine's accounts.
#include <map>
#include <memory>
#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"

namespace testing_support {

// The comm names of the processes left in the run's namespace right after norvex ended, one a
// line, written before the simulators and the SSH server are stopped.
inline constexpr const char* kSshRoadLeftovers = "left_after_exit.txt";
// The SSH server's own output.
inline constexpr const char* kSshRoadServerOutput = "sshd.out";

// `phone` gets added to loopback and the SSH server listens on its port 22, accepting the phone's
// account with `password`. The other arguments are those of start_session_run.
std::unique_ptr<ChildProcess> start_ssh_road_run(const NorvexMachine& m, const std::string& phone,
                                                 const std::string& password, const std::string& sim_options,
                                                 const std::map<std::string, std::string>& extra_env = {});

}  // namespace testing_support
