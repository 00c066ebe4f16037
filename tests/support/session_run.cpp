/*
 * Builds the shell script for a pairing session: a prelude with helper functions, then both
 * simulators, each awaited until ready, then norvex, all run under unshare --net. The pieces are
 * shared. Other runs join run_script_prelude and run_script_simulators, and use run_script_env for
 * the variables those pieces read ($W, $VBUS, $SIM, $NORVEX).
 */
#include "tests/support/session_run.h"

#include "tests/support/rig_realtime.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

namespace {

// How long a run waits for each of its processes to be ready: generous, since a loaded machine
// may take seconds to start a Python program.
constexpr int kReadyPolls = 1500;  // of 20 ms
// Passed to sleep as text. Together with kReadyPolls, this bounds each wait at about 1500 × 0.02 s
// = 30 s, plus the time the checks themselves take.
constexpr const char* kReadyPoll = "0.02";

}  // namespace

std::string run_script_prelude() {
  return "BOUND='/usr/bin/setpriv --pdeathsig KILL --'\n"
         // $RT starts a stand-in for hardware in the real-time policy where the run may.
         "RT=''; " +
         std::string(kRigRealtime) + " /bin/true 2>/dev/null && RT='" + kRigRealtime +
         "'\n"
         // A zombie still has its /proc entry: only a state other than Z counts as running.
         "alive() { read -r _ _ st _ < /proc/$1/stat 2>/dev/null && [ \"$st\" != Z ]; }\n"
         "ready() {\n"
         "  p=$1; what=$2; shift 2; n=0\n"
         "  until \"$@\" 2>/dev/null; do\n"
         "    alive $p || { echo \"run: $what ended before it was ready\" >&2; exit " +
         std::to_string(kRunNotReady) +
         "; }\n"
         "    n=$((n+1)); [ $n -le " +
         std::to_string(kReadyPolls) +
         " ] || "
         "{ echo \"run: $what not ready in time\" >&2; exit " +
         std::to_string(kRunNotReady) +
         "; }\n"
         "    sleep " +
         kReadyPoll +
         "\n"
         "  done\n"
         "}\n";
}

std::string run_script_simulators(const std::string& bus_events, const std::string& bus_options,
                                  const std::string& sim_options, const std::string& sim_record) {
  // Both simulators start in the background before either wait, so they start up side by side.
  // vbus counts as ready once its events file has a node_created line, and the phone once sim.out
  // has a line starting with "READY ".
  return "$BOUND $RT \"$VBUS\" --root \"$ZELTO_ROOT\" --events \"$W/" + bus_events + "\" " + bus_options +
         " > \"$W/vbus.out\" 2>&1 & vb=$!\n"
         "$BOUND $RT python3 \"$SIM\" " +
         sim_options + " --record \"$W/" + sim_record +
         "\" > \"$W/sim.out\" 2>&1 & ps=$!\n"
         "ready $vb vbus-host grep -qF '\"event\":\"node_created\"' \"$W/" +
         bus_events +
         "\"\n"
         "ready $ps phone-sim grep -q '^READY ' \"$W/sim.out\"\n";
}

std::map<std::string, std::string> run_script_env(const NorvexMachine& m) {
  // m.path("") gives the machine folder, which the script pieces call $W.
  std::map<std::string, std::string> env = m.env();
  env["VBUS"] = std::string(ZELTO_TOOLS_DIR) + "/vbus-host";
  env["SIM"] = std::string(ZELTO_SOURCE_DIR) + "/tools/phone-sim/phone_sim.py";
  env["NORVEX"] = NORVEX_BIN;
  env["W"] = m.path("");
  return env;
}

std::unique_ptr<ChildProcess> start_session_run(const NorvexMachine& m, const std::string& sim_options,
                                                const std::map<std::string, std::string>& extra_env,
                                                const std::string& bus_options) {
  const std::string script = m.path("run.sh");
  // Loopback is brought up first, since a new network namespace starts with lo down. The TERM trap
  // stops norvex and waits for it first, so its code is kept in rc before the simulators are
  // stopped.
  write_file(script, run_script_prelude() + "ip link set lo up\n" +
                         run_script_simulators(kBusEvents, bus_options, sim_options, kPhoneRecord) +
                         "$BOUND \"$NORVEX\" & nv=$!\n"
                         "trap 'kill -TERM $nv; wait $nv; rc=$?; kill -TERM $vb $ps; wait; exit $rc' TERM\n"
                         "wait $nv; rc=$?\n"
                         "kill -TERM $vb $ps 2>/dev/null; wait; exit $rc\n");
  std::map<std::string, std::string> env = run_script_env(m);
  env["ZELTO_UI_CONTROL"] = m.path(kUiSocket);
  // extra_env is applied last, so it overrides any default above, ZELTO_UI_CONTROL included.
  for (const auto& [k, v] : extra_env) env[k] = v;
  return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", script},
                                        env, m.output_path());
}

}  // namespace testing_support
