#pragma once
// A whole pairing session of the real program: the bus simulator, the phone simulator and norvex
// in one network namespace of their own, started by a small shell script. Stopping the script
// (SIGTERM) ends norvex first and then both simulators; the script's exit code is norvex's.
#include <map>
#include <memory>
#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"

namespace testing_support {

// Files of the run inside the machine folder.
inline constexpr const char* kPhoneRecord = "phone.jsonl";
inline constexpr const char* kBusEvents = "vbus.jsonl";
inline constexpr const char* kUiSocket = "ui.sock";

// `sim_options` are the phone simulator's options as shell words ("$W" is the machine folder);
// its record goes to kPhoneRecord. `extra_env` is added to norvex's environment. `bus_options`
// are the bus simulator's further options (for example its UC client's); its events go to
// kBusEvents.
std::unique_ptr<ChildProcess> start_session_run(const NorvexMachine& m, const std::string& sim_options,
                                                const std::map<std::string, std::string>& extra_env = {},
                                                const std::string& bus_options = "");

}  // namespace testing_support
