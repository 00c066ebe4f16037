#pragma once
// A call of the real program in audio re-route mode: the PC's own sound server (a private
// PulseAudio or PipeWire with a default sink and a default source that carries a tone), CorvZeltoSrv,
// the bus simulator playing the UC client (its device's endpoints appear in the same server), the
// phone simulator carrying the call control, and norvex, all in one network namespace of their
// own and all pointed at the daemon by PULSE_SERVER. What the PC's speaker plays is recorded from
// the default sink's monitor. Stopping the script (SIGTERM) ends norvex with SIGINT first, then
// both simulators, then the service; the script's exit code is norvex's.
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/pulse_daemon.h"

namespace testing_support {

// Files of the run inside the machine folder.
inline constexpr const char* kReroutePhoneRecord = "phone.jsonl";
inline constexpr const char* kRerouteBusEvents = "vbus.jsonl";
inline constexpr const char* kRerouteServiceOutput = "service.out";
inline constexpr const char* kRerouteMicrophoneRecording = "microphone.wav";  // the UC client's
inline constexpr const char* kRerouteMonitorRecording = "sink-monitor.wav";
// What every re-route call of the tests shares: Norvex's CA file below the machine folder, the
// phone's address, the UC client's speaker tone and the PC microphone's tone (not a whole number
// of periods in 10 ms, so that a lost or repeated period shows as a jump of the tone's phase).
inline constexpr const char* kRerouteCaFile = "install/caCerts/corvZeltoCaCerts.pem";
inline constexpr const char* kReroutePhone = "127.0.0.2";
inline constexpr int kRerouteSpeakerHz = 440;
inline constexpr int kRerouteMicrophoneHz = 1050;

// Names of the PC's endpoints in the server.
inline constexpr const char* kPcSinkName = "pc_speaker";
inline constexpr const char* kPcSourceName = "pc_microphone";
inline constexpr const char* kPcSinkDescription = "PC Speakers";
inline constexpr const char* kPcSourceDescription = "PC Microphone";

// A full-scale sine is 0 dBFS; the server's sine generator plays at half of full scale.
inline constexpr double kServerSineDbfs = -6.02;

struct RerouteEndpointFormat {
  uint32_t rate = 48000;
  uint32_t channels = 2;
};

inline constexpr uint32_t kNoMicrophone = 0;

// The PC's sound server of `kind`: the default sink (a null sink at `sink`) and the default
// source, a sine of `tone_hz` at `source` on all its channels; with kNoMicrophone the PC has no
// capture endpoint at all.
class ReroutePc {
 public:
  ReroutePc(RerouteEndpointFormat sink, RerouteEndpointFormat source, uint32_t tone_hz,
            SoundServerKind kind = SoundServerKind::pulseaudio, uint32_t quantum = kServerQuantum);
  bool ok() const { return ok_; }
  PulseDaemon& daemon() { return daemon_; }
  const std::string& server() const { return daemon_.server(); }
  // The default sink's module, to take the speaker away during a run.
  uint32_t sink_module() const { return sink_module_; }
  // Ends the server and starts a new one with the same endpoints on the same socket: the PC's
  // sound server went away and came back. Whether the new one is ready, as ok().
  bool restart();

 private:
  // Loads the PC's endpoints into the running server and makes them the defaults.
  bool make_endpoints();

  RerouteEndpointFormat sink_;
  RerouteEndpointFormat source_;
  uint32_t tone_hz_;
  SoundServerKind kind_;
  uint32_t quantum_;
  PulseDaemon daemon_;
  uint32_t sink_module_ = kNoModule;
  bool ok_ = false;
};

// Records a sink's monitor into a WAV file until stop().
class MonitorRecording {
 public:
  MonitorRecording(const std::string& server, const std::string& sink, const std::string& wav_path);
  ~MonitorRecording();
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;
  // Ends the recording (the file is complete afterwards); true when parec ended cleanly.
  bool stop();

 private:
  std::unique_ptr<ChildProcess> parec_;
};

// `bus_options` and `sim_options` are shell words ("$W" is the machine folder, "$PULSE_SERVER" the
// sound server). The bus simulator's events go to kRerouteBusEvents, the phone's record to
// kReroutePhoneRecord, the service's output to kRerouteServiceOutput.
std::unique_ptr<ChildProcess> start_reroute_call_run(const NorvexMachine& m, const std::string& pulse_server,
                                                     const std::string& bus_options, const std::string& sim_options);

// The phone's side of a re-route call: once paired (and the GRUU asked for again) the user
// answers, talks for `call_seconds` and hangs up. In re-route mode the phone is told nothing of
// the audio (those requests have empty bodies), so nothing else is waited for.
std::string reroute_phone_script(double call_seconds);

}  // namespace testing_support
