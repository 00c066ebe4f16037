/*
 * Writes an sshd config and a run script for the tunnel road, then starts the script in new
 * network and mount namespaces. The script puts the phone's address on loopback, makes a host key
 * and installs the private account copies. It waits for sshd to listen, then starts the simulators
 * and norvex. After norvex ends, it lists what still runs in the namespace and only then stops the
 * rest.
 */
#include "tests/support/ssh_road_run.h"

#include "link/transport/ssh_command.h"
#include "tests/support/session_run.h"
#include "tests/support/ssh_server.h"
#include "tests/support/temp_dir.h"

using namespace zelto::link;

namespace testing_support {

namespace {

// Allows password login for the one phone account only, with TCP forwarding on for the tunnel. The
// host key path is the file the script creates later with ssh-keygen, so the config can be written
// before the key exists.
std::string sshd_config(const NorvexMachine& m, const std::string& phone) {
  return "ListenAddress " + phone + ":" + std::to_string(kSshServerPort) + "\nHostKey " + m.path("ssh_host_key") +
         "\nPidFile none\nAllowTcpForwarding yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
         "PubkeyAuthentication no\nUsePAM no\nAllowUsers " +
         kSshAccount + "\n";
}

}  // namespace

std::unique_ptr<ChildProcess> start_ssh_road_run(const NorvexMachine& m, const std::string& phone,
                                                 const std::string& password, const std::string& sim_options,
                                                 const std::map<std::string, std::string>& extra_env) {
  write_file(m.path("sshd_config"), sshd_config(m, phone));
  const std::string script = m.path("ssh_road_run.sh");
  // Exit codes 90 to 93 say which set-up step failed, separate from kRunNotReady. `listening`
  // greps for $PHONE in the ss output, so sshd counts as ready only when bound on the phone's
  // address.
  write_file(script, run_script_prelude() +
                         "ip link set lo up\n"
                         "ip addr add \"$PHONE\"/32 dev lo || exit 90\n"
                         "/usr/bin/ssh-keygen -q -t ed25519 -N '' -f \"$W/ssh_host_key\" || exit 91\n"
                         "chmod 600 \"$W/sshd_config\"\n" +
                         private_account_lines("\"$W\"") + "$BOUND /usr/sbin/sshd -D -e -f \"$W/sshd_config\" > \"$W/" +
                         kSshRoadServerOutput +
                         "\" 2>&1 & sd=$!\n"
                         "listening() { ss -Hltn 'sport = :" +
                         std::to_string(kSshServerPort) +
                         "' | grep -q \"$PHONE\"; }\n"
                         "ready $sd sshd listening\n" +
                         run_script_simulators(kBusEvents, "", sim_options, kPhoneRecord) +
                         "$BOUND \"$NORVEX\" & nv=$!\n"
                         "trap 'kill -TERM $nv; wait $nv; rc=$?; kill -TERM $vb $ps $sd; wait; exit $rc' TERM\n"
                         "wait $nv; rc=$?\n"
                         // What is still running in this namespace, before the phone's side is stopped.
                         "me=$(readlink /proc/$$/ns/net)\n"
                         "for d in /proc/[0-9]*; do [ \"$(readlink $d/ns/net 2>/dev/null)\" = \"$me\" ] && "
                         "cat $d/comm 2>/dev/null; done > \"$W/" +
                         kSshRoadLeftovers +
                         "\"\n"
                         "kill -TERM $vb $ps $sd 2>/dev/null; wait; exit $rc\n");
  // PATH is fixed so that ip, ss and mount resolve to system tools. The password enters only the
  // environment and never the script file.
  std::map<std::string, std::string> env = run_script_env(m);
  env["PHONE"] = phone;
  env[kSshAccountPasswordVar] = password;
  env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  env["ZELTO_UI_CONTROL"] = m.path(kUiSocket);
  // extra_env is applied last, so it overrides PATH, PHONE and the other defaults.
  for (const auto& [k, v] : extra_env) env[k] = v;
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/unshare", "--net", "--mount", "--", "/bin/sh", script}, env, m.output_path());
}

}  // namespace testing_support
