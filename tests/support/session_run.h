#pragma once
// A whole pairing session of the real program: the bus simulator, the phone simulator and norvex
// in one network namespace of their own, started by a small shell script. Norvex starts only once
// each simulator says it is ready (the bus node created, the phone listening or announcing).
// Stopping the script (SIGTERM) ends norvex first and then both simulators; the script's exit code
// is norvex's. Whatever ends the script, SIGKILL included, ends every process it started.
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
// The script's exit code when a process it waits for ended or did not get ready in time; the
// script's output (NorvexMachine::output_path()) says which.
inline constexpr int kRunNotReady = 95;

// `sim_options` are the phone simulator's options as shell words ("$W" is the machine folder);
// its record goes to kPhoneRecord. `extra_env` is added to norvex's environment. `bus_options`
// are the bus simulator's further options (for example its UC client's); its events go to
// kBusEvents.
std::unique_ptr<ChildProcess> start_session_run(const NorvexMachine& m, const std::string& sim_options,
                                                const std::map<std::string, std::string>& extra_env = {},
                                                const std::string& bus_options = "");

// The pieces of the run scripts, shared by the other runs (media call, tunnel road).
//
// The first lines of a run script: `$BOUND` before a command run in the background makes it
// die with the script; `ready PID NAME COMMAND...` polls COMMAND until it succeeds, and ends the
// script with kRunNotReady when PID ends first or the bound passes.
std::string run_script_prelude();
// Starts the bus simulator (events into `bus_events`, output into vbus.out) and the phone
// simulator (record into `sim_record`, output into sim.out), each waited for until ready; their
// pids are left in $vb and $ps.
std::string run_script_simulators(const std::string& bus_events, const std::string& bus_options,
                                  const std::string& sim_options, const std::string& sim_record);
// The environment every run script reads: norvex's machine plus where the programs are.
std::map<std::string, std::string> run_script_env(const NorvexMachine& m);

}  // namespace testing_support
