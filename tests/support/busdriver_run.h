#pragma once
// A whole pairing session of the real norvex on the Linux bus driver (zelto-vbusd) in place of
// the bus simulator: the bus driver, the phone simulator and norvex, started by a small shell
// script in the caller's own network namespace (with kUsbipExportSetting among the machine's
// settings the USB/IP server listens on its loopback, where the test's own importer reaches it).
// Norvex starts once the bus driver's node is there and the phone simulator is ready. Stopping the script (SIGTERM)
// ends norvex first and then the others.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"

namespace testing_support {

// Files of the run inside the machine folder.
inline constexpr const char* kBusDriverOutput = "vbusd.out";
inline constexpr const char* kBusDriverPhoneRecord = "phone.jsonl";
// The process ids of the run's bus driver and norvex, each written once the process started.
inline constexpr const char* kBusDriverPidFile = "zelto-vbusd.pid";
inline constexpr const char* kNorvexPidFile = "norvex.pid";
// The phone simulator's options for a pairing session on plain TCP that pairs at once.
inline constexpr const char* kPairedSimOptions =
    "--transport tcp --port 24810 --announce --announce-interval 0.2 --passcode-check none "
    "--keepalive-interval 1 --status Paired";
// The machine setting that turns the bus driver's TCP export on (it has none by default).
inline constexpr const char* kUsbipExportSetting = "\"USBIP_EXPORT\"=dword:00000001\n";
// The bus driver's last start-up line: its node is there (and its server listens, if any).
inline constexpr const char* kBusDriverReady = "zelto-vbusd: bus node ";

// `sim_options` are the phone simulator's options as shell words ("$W" is the machine folder);
// `driver_options` the bus driver's. Norvex's UI control channel is kUiSocket (session_run.h).
// `extra_env` is laid over the script's environment (NORVEX names the program it starts).
std::unique_ptr<ChildProcess> start_busdriver_run(const NorvexMachine& m, const std::string& sim_options,
                                                  const std::string& driver_options = "",
                                                  const std::map<std::string, std::string>& extra_env = {});

// A script that starts norvex as nobody, with its own group and, when `users_group` is given, that
// one as a supplementary group, for NORVEX in start_busdriver_run's `extra_env`; the machine's home
// folder becomes nobody's, so that its log and per-user settings can be kept there.
std::string norvex_as_nobody(const NorvexMachine& m, std::optional<gid_t> users_group);

// The bus driver alone (no norvex) on the machine's folder, its output into kBusDriverOutput; it
// is ready once that says kBusDriverReady.
std::unique_ptr<ChildProcess> start_busdriver(const NorvexMachine& m,
                                              const std::vector<std::string>& driver_options = {});

}  // namespace testing_support
