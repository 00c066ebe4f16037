/*
 * Gives a test a PC sound server with a null sink and, unless there is no microphone, a sine-tone
 * source. It also records a sink's monitor to a WAV file with parec and writes and starts a shell
 * script that runs a service, simulators and the program under test in a private network
 * namespace. It also builds the simulated phone's key script.
 */
#include "tests/support/reroute_call_run.h"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/session_run.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

namespace {

constexpr const char* kParec = "/usr/bin/parec";
// parec hands its data on in small pieces, so that the file holds all of it when it is stopped.
constexpr const char* kParecLatencyMs = "20";
constexpr auto kParecStopLimit = std::chrono::seconds(5);

// The server starts with no endpoints; make_endpoints adds them afterwards.
PulseSetup empty_server(SoundServerKind kind, uint32_t quantum) {
  PulseSetup setup;
  setup.kind = kind;
  setup.quantum = quantum;
  return setup;
}

}  // namespace

ReroutePc::ReroutePc(RerouteEndpointFormat sink, RerouteEndpointFormat source, uint32_t tone_hz, SoundServerKind kind,
                     uint32_t quantum)
    : sink_(sink),
      source_(source),
      tone_hz_(tone_hz),
      kind_(kind),
      quantum_(quantum),
      daemon_(empty_server(kind, quantum)) {
  // When the server did not start, ok_ keeps its default and no endpoints are made.
  if (!daemon_.ok()) return;
  ok_ = make_endpoints();
}

bool ReroutePc::restart() {
  // A restarted server has no endpoints, so they are made again and ok_ reflects both steps.
  ok_ = daemon_.restart(empty_server(kind_, quantum_)) && make_endpoints();
  return ok_;
}

bool ReroutePc::make_endpoints() {
  sink_module_ = daemon_.add_sink(NullEndpoint(kPcSinkName, kPcSinkDescription, sink_.rate, sink_.channels));
  if (tone_hz_ == kNoMicrophone) {
    // Without sources the server's default source is the sink's monitor (no capture endpoint).
    // Pinned there, so that the device's own microphone does not become the default when it
    // appears and take the monitor's recorder with it.
    return sink_module_ != kNoModule && daemon_.set_default_sink(kPcSinkName) &&
           daemon_.set_default_source(std::string(kPcSinkName) + ".monitor");
  }
  // The tone source carries the source rate, tone frequency and channel count.
  const bool toned =
      daemon_.add_sine({kPcSourceName, source_.rate, tone_hz_, source_.channels, kPcSourceDescription}) != kNoModule;
  return sink_module_ != kNoModule && toned && daemon_.set_default_sink(kPcSinkName) &&
         daemon_.set_default_source(kPcSourceName);
}

MonitorRecording::MonitorRecording(const std::string& server, const std::string& sink, const std::string& wav_path)
    : parec_(std::make_unique<ChildProcess>(
          std::vector<std::string>{kParec, std::string("--latency-msec=") + kParecLatencyMs,
                                   "--device=" + sink + ".monitor", "--file-format=wav", wav_path},
          std::map<std::string, std::string>{{"PULSE_SERVER", server}}, wav_path + ".out")) {}

MonitorRecording::~MonitorRecording() { stop(); }

// SIGINT lets parec finish the WAV file before exiting. The wait is bounded at five seconds, and
// true means exit code 0. Resetting the pointer makes a later call, such as the destructor's,
// return false.
bool MonitorRecording::stop() {
  if (!parec_) return false;
  parec_->signal(SIGINT);
  const int rc = parec_->wait(kParecStopLimit);
  parec_.reset();
  return rc == 0;
}

std::unique_ptr<ChildProcess> start_reroute_call_run(const NorvexMachine& m, const std::string& pulse_server,
                                                     const std::string& bus_options, const std::string& sim_options) {
  const std::string script = m.path("reroute_call_run.sh");
  const std::string service_out = std::string("\"$W/") + kRerouteServiceOutput + "\"";
  // Loopback is brought up because the new network namespace starts with it down. The script waits
  // until the service's output shows its ready line before starting simulators and the program. On
  // TERM it interrupts the program, then finish stops the other processes and exits with the
  // program's code.
  write_file(script,
             run_script_prelude() +
                 "ip link set lo up\n"
                 "$BOUND \"$ZELTOSRV\" > " +
                 service_out +
                 " 2>&1 & sv=$!\n"
                 "ready $sv corvzeltosrv grep -q 'Waiting for Write Event' " +
                 service_out + "\n" +
                 run_script_simulators(kRerouteBusEvents, bus_options, sim_options, kReroutePhoneRecord) +
                 "$BOUND \"$NORVEX\" & nv=$!\n"
                 "finish() { kill -TERM $vb $ps 2>/dev/null; wait $vb $ps; kill -TERM $sv; wait $sv; exit $rc; }\n"
                 "trap 'kill -INT $nv; wait $nv; rc=$?; finish' TERM\n"
                 "wait $nv; rc=$?\n"
                 "finish\n");
  std::map<std::string, std::string> env = run_script_env(m);
  env["ZELTOSRV"] = CORVZELTOSRV_BIN;
  env["PULSE_SERVER"] = pulse_server;
  // unshare --net runs the script in a network namespace of its own, away from the host's network.
  return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", script},
                                        env, m.output_path());
}

// call_seconds goes through the stream's default formatting, six significant digits.
std::string reroute_phone_script(double call_seconds) {
  std::ostringstream s;
  s << "expect WebServerConfig 30\n"
       "expect Notify 15\n"
       "expect GruuRequest 15\n"
       "sleep 0.5\n"
       "key AnswerCall\n"
       "sleep "
    << call_seconds
    << "\n"
       "key EndCall\n"
       "sleep 0.5\n";
  return s.str();
}

}  // namespace testing_support
