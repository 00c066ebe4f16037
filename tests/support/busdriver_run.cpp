/*
 * Starts the bus driver, the Python phone simulator and Norvex for tests, either as one shell
 * script or the driver alone. The script starts the driver and the simulator in turn, waiting for
 * each one's ready line, then runs Norvex and ends the other two once Norvex ends.
 * norvex_as_nobody gives a wrapper that runs Norvex under uid and gid 65534.
 */
#include "tests/support/busdriver_run.h"

#include <sys/stat.h>

#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

namespace {

// Relies on $BOUND, $W and ready being set earlier in the script: runs the driver in the
// background, keeps its pid in vb and in the pid file, then waits until its output shows the ready
// line.
std::string driver_line(const std::string& driver_options) {
  return "$BOUND \"$VBUSD\" " + driver_options + " > \"$W/" + kBusDriverOutput +
         "\" 2>&1 & vb=$!\n"
         "echo $vb > \"$W/" +
         kBusDriverPidFile +
         "\"\n"
         "ready $vb zelto-vbusd grep -q '" +
         kBusDriverReady + "' \"$W/" + kBusDriverOutput + "\"\n";
}

std::map<std::string, std::string> driver_env(const NorvexMachine& m) {
  std::map<std::string, std::string> env = run_script_env(m);
  env["VBUSD"] = std::string(ZELTO_TOOLS_DIR) + "/zelto-vbusd";
  return env;
}

}  // namespace

std::unique_ptr<ChildProcess> start_busdriver_run(const NorvexMachine& m, const std::string& sim_options,
                                                  const std::string& driver_options,
                                                  const std::map<std::string, std::string>& extra_env) {
  const std::string script = m.path("run-vbusd.sh");
  // On TERM, Norvex is stopped and waited for first and its exit code kept, then the driver and
  // simulator go; otherwise the script waits for Norvex itself. Either way the script exits with
  // Norvex's code.
  write_file(script, run_script_prelude() + driver_line(driver_options) + "$BOUND $RT python3 \"$SIM\" " + sim_options +
                         " --record \"$W/" + kBusDriverPhoneRecord +
                         "\" > \"$W/sim.out\" 2>&1 & ps=$!\n"
                         "ready $ps phone-sim grep -q '^READY ' \"$W/sim.out\"\n"
                         "$BOUND \"$NORVEX\" & nv=$!\n"
                         "echo $nv > \"$W/" +
                         kNorvexPidFile +
                         "\"\n"
                         "trap 'kill -TERM $nv; wait $nv; rc=$?; kill -TERM $vb $ps; wait; exit $rc' TERM\n"
                         "wait $nv; rc=$?\n"
                         "kill -TERM $vb $ps 2>/dev/null; wait; exit $rc\n");
  std::map<std::string, std::string> env = driver_env(m);
  env["ZELTO_UI_CONTROL"] = m.path(kUiSocket);
  // extra_env comes last, so its entries override the driver's and the UI socket's.
  for (const auto& [k, v] : extra_env) env[k] = v;
  return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", script}, env, m.output_path());
}

std::string norvex_as_nobody(const NorvexMachine& m, std::optional<gid_t> users_group) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNoGroup = 65534;
  constexpr mode_t kScriptMode = 0755;
  write_file(m.home() + "/.keep", "");
  command_output("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNoGroup) + " '" + m.home() + "'");
  // With no group given, setpriv drops every supplementary group.
  const std::string groups = users_group ? "--groups=" + std::to_string(*users_group) : std::string("--clear-groups");
  const std::string script = m.path("norvex-as-nobody.sh");
  write_file(script, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(kNobody) +
                         " --regid=" + std::to_string(kNoGroup) + " " + groups + " -- '" + NORVEX_BIN + "' \"$@\"\n");
  chmod(script.c_str(), kScriptMode);
  return script;
}

// Arguments go to the driver as they are, with no shell in between.
std::unique_ptr<ChildProcess> start_busdriver(const NorvexMachine& m, const std::vector<std::string>& driver_options) {
  std::vector<std::string> argv = {std::string(ZELTO_TOOLS_DIR) + "/zelto-vbusd"};
  argv.insert(argv.end(), driver_options.begin(), driver_options.end());
  return std::make_unique<ChildProcess>(argv, m.env(), m.path(kBusDriverOutput));
}

}  // namespace testing_support
