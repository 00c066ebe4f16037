#include "tests/support/session_run.h"

#include "tests/support/temp_dir.h"

namespace testing_support {

std::unique_ptr<ChildProcess> start_session_run(const NorvexMachine& m, const std::string& sim_options,
                                                const std::map<std::string, std::string>& extra_env,
                                                const std::string& bus_options) {
  const std::string script = m.path("run.sh");
  write_file(script,
             "ip link set lo up\n"
             "\"$VBUS\" --root \"$ZELTO_ROOT\" --events \"$W/" + std::string(kBusEvents) + "\" " + bus_options +
                 " > \"$W/vbus.out\" 2>&1 & vb=$!\n"
             "python3 \"$SIM\" " + sim_options + " --record \"$W/" + kPhoneRecord +
                 "\" > \"$W/sim.out\" 2>&1 & ps=$!\n"
                 "\"$NORVEX\" & nv=$!\n"
                 "trap 'kill -TERM $nv; wait $nv; rc=$?; kill -TERM $vb $ps; wait; exit $rc' TERM\n"
                 "wait $nv; rc=$?\n"
                 "kill -TERM $vb $ps 2>/dev/null; wait; exit $rc\n");
  std::map<std::string, std::string> env = m.env();
  env["VBUS"] = std::string(ZELTO_TOOLS_DIR) + "/vbus-host";
  env["SIM"] = std::string(ZELTO_SOURCE_DIR) + "/tools/phone-sim/phone_sim.py";
  env["NORVEX"] = NORVEX_BIN;
  env["W"] = m.path("");
  env["ZELTO_UI_CONTROL"] = m.path(kUiSocket);
  for (const auto& [k, v] : extra_env) env[k] = v;
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", script}, env, m.output_path());
}

}  // namespace testing_support
