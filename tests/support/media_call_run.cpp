#include "tests/support/media_call_run.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

namespace {

// How long the run waits for the capture to be up before it starts the others anyway.
constexpr const char* kCaptureStartPolls = "100";  // of 0.1 s

}  // namespace

bool program_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && file_exists(folder + "/" + program)) return true;
  }
  return false;
}

std::unique_ptr<ChildProcess> start_media_call_run(const NorvexMachine& m, const std::string& bus_options,
                                                   const std::string& sim_options) {
  const std::string script = m.path("media_call_run.sh");
  write_file(script,
             "ip link set lo up\n"
             "tshark -i lo -w \"$W/" + std::string(kCallCapture) + "\" > \"$W/tshark.out\" 2>&1 & ts=$!\n"
             "for _ in $(seq 1 " + kCaptureStartPolls + "); do\n"
             "  grep -q 'Capturing on' \"$W/tshark.out\" 2>/dev/null && break; sleep 0.1\n"
             "done\n"
             "\"$VBUS\" --root \"$ZELTO_ROOT\" --events \"$W/" + kCallBusEvents + "\" " + bus_options +
             " > \"$W/vbus.out\" 2>&1 & vb=$!\n"
             "python3 \"$SIM\" " + sim_options + " --record \"$W/" + kCallPhoneRecord +
             "\" > \"$W/sim.out\" 2>&1 & ps=$!\n"
             "\"$NORVEX\" & nv=$!\n"
             "finish() { kill -TERM $vb $ps 2>/dev/null; wait $vb $ps; kill -INT $ts; wait $ts; exit $rc; }\n"
             "trap 'kill -INT $nv; wait $nv; rc=$?; finish' TERM\n"
             "wait $nv; rc=$?\n"
             "finish\n");
  std::map<std::string, std::string> env = m.env();
  env["VBUS"] = std::string(ZELTO_TOOLS_DIR) + "/vbus-host";
  env["SIM"] = std::string(ZELTO_SOURCE_DIR) + "/tools/phone-sim/phone_sim.py";
  env["NORVEX"] = NORVEX_BIN;
  env["W"] = m.path("");
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", script}, env, m.output_path());
}

std::string rtp_fields_of_capture(const NorvexMachine& m, int udp_port) {
  const std::string out = m.path("rtp_fields.txt");
  const std::string command =
      "tshark -r \"$W/" + std::string(kCallCapture) + "\" -d udp.port==" + std::to_string(udp_port) +
      ",rtp -Y rtp -T fields -e ip.src -e ip.dst -e rtp.p_type -e rtp.seq -e rtp.timestamp "
      "-e frame.time_relative -e ip.dsfield.dscp -e rtp.marker -e rtp.ssrc -e udp.length 2>/dev/null";
  ChildProcess tshark({"/bin/sh", "-c", command}, {{"W", m.path("")}}, out);
  if (tshark.wait() != 0) return {};
  return read_file(out);
}

}  // namespace testing_support
