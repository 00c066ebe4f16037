/*
 * Helpers for whole-call tests. They look for a tool on PATH, start the real program together with
 * its simulators and a loopback capture from one generated shell script in a network namespace of
 * its own, and read the capture's RTP fields back with tshark.
 */
#include "tests/support/media_call_run.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

bool program_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // With PATH unset the search falls back to /usr/bin and /bin. Empty PATH entries are skipped
  // rather than taken as the current folder.
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && file_exists(folder + "/" + program)) return true;
  }
  return false;
}

std::unique_ptr<ChildProcess> start_media_call_run(const NorvexMachine& m, const std::string& bus_options,
                                                   const std::string& sim_options) {
  const std::string script = m.path("media_call_run.sh");
  // The script waits on dumpcap's "Capturing on" line before starting anything else. rc holds
  // norvex's exit status both when it ends alone and when the trap interrupts it, and finish exits
  // with rc after stopping the simulators and the capture.
  write_file(script,
             run_script_prelude() +
                 "ip link set lo up\n"
                 "$BOUND dumpcap -q -i lo -w \"$W/" +
                 kCallCapture +
                 "\" > \"$W/capture.out\" 2>&1 & ts=$!\n"
                 "ready $ts dumpcap grep -q 'Capturing on' \"$W/capture.out\"\n" +
                 run_script_simulators(kCallBusEvents, bus_options, sim_options, kCallPhoneRecord) +
                 "$BOUND \"$NORVEX\" & nv=$!\n"
                 "finish() { kill -TERM $vb $ps 2>/dev/null; wait $vb $ps; kill -INT $ts; wait $ts; exit $rc; }\n"
                 "trap 'kill -INT $nv; wait $nv; rc=$?; finish' TERM\n"
                 "wait $nv; rc=$?\n"
                 "finish\n");
  const std::map<std::string, std::string> env = run_script_env(m);
  // unshare --net gives the run a namespace of its own, and the script brings up its loopback
  // first.
  return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", script},
                                        env, m.output_path());
}

std::string rtp_fields_of_capture(const NorvexMachine& m, int udp_port) {
  const std::string out = m.path("rtp_fields.txt");
  const std::string command =
      "tshark -r \"$W/" + std::string(kCallCapture) + "\" -d udp.port==" + std::to_string(udp_port) +
      ",rtp -Y rtp -T fields -e ip.src -e ip.dst -e rtp.p_type -e rtp.seq -e rtp.timestamp "
      "-e frame.time_relative -e ip.dsfield.dscp -e rtp.marker -e rtp.ssrc -e udp.length 2>/dev/null";
  // sh expands "$W/lo.pcapng" from W, which is set to the machine folder. The -d option decodes
  // that UDP port as RTP. tshark's errors are discarded, so a failure shows only as a nonzero exit
  // and an empty string.
  ChildProcess tshark({"/bin/sh", "-c", command}, {{"W", m.path("")}}, out);
  if (tshark.wait() != 0) return {};
  return read_file(out);
}

}  // namespace testing_support
