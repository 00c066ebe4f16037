#pragma once
// A whole pairing session of the real program with the bus simulator playing the UC client as
// well: the bus simulator (with the test's options), the phone simulator and norvex in one network
// namespace of their own. Stopping the script (SIGTERM) ends norvex first and then both
// simulators; the script's exit code is norvex's.
#include <map>
#include <memory>
#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"

namespace testing_support {

// Files of the run inside the machine folder.
inline constexpr const char* kUcPhoneRecord = "phone.jsonl";
inline constexpr const char* kUcBusEvents = "vbus.jsonl";
inline constexpr const char* kUcUiSocket = "ui.sock";

// `bus_options` and `sim_options` are shell words ("$W" is the machine folder); the bus events go
// to kUcBusEvents and the phone's record to kUcPhoneRecord.
std::unique_ptr<ChildProcess> start_uc_session_run(const NorvexMachine& m, const std::string& bus_options,
                                                   const std::string& sim_options);

}  // namespace testing_support
