// The tests' private sound server, on PulseAudio and on PipeWire (at its own period and at a fixed
// quantum of 1024; at 256 a machine with every core busy still makes its generator's tone jump): every kind of endpoint
// the tests ask for is there under its name and description, and audio really flows through it, recorded as a client
// records: the sine source carries its tone at its frequency and level without a gap, a sink's monitor and a source
// made of it carry what is played into the sink, a null source delivers silence at its pace. The defaults are what the
// test set, and a stopped server is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/rig_realtime.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kParec = "/usr/bin/parec";
constexpr const char* kShell = "/bin/sh";
constexpr uint32_t kRate = 48000;
constexpr uint32_t kSineHz = 1000;
constexpr uint32_t kPlayedHz = 440;
constexpr double kSineDbfs = -6.02;  // half of full scale
constexpr const char* kPlayedDbfs = "-12";
constexpr const char* kPlayedGain = "-12";
constexpr const char* kFreqTolerance = "5";
constexpr const char* kLevelTolerance = "1.5";
// What each recording must hold: a second of 16-bit samples at the rate, per channel.
constexpr std::uintmax_t kRecordBytesPerChannel = kRate * 2;
constexpr const char* kMinSeconds = "0.8";
constexpr auto kRecordLimit = 20s;
constexpr auto kPoll = 20ms;

struct ServerCase {
  const char* name;
  SoundServerKind kind;
  uint32_t quantum;
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

// Records `device` at its own channel count (the servers mix channels differently: PulseAudio
// averages stereo into mono, PipeWire adds the channels at -3 dB each) until the file holds a
// second of it.
::testing::AssertionResult record(PulseDaemon& d, const std::string& device, uint32_t channels,
                                  const std::string& wav) {
  const std::uintmax_t bytes = kRecordBytesPerChannel * channels;
  // At the priority the servers run at, with room for late turns: the recorder is the measure.
  ChildProcess parec(
      {"/usr/bin/nice", "-n", "-11", kParec, "--latency-msec=100", "--device=" + device, "--format=s16le",
       "--channels=" + std::to_string(channels), "--rate=" + std::to_string(kRate), "--file-format=wav", wav},
      {{"PULSE_SERVER", d.server()}}, wav + ".out");
  const auto deadline = std::chrono::steady_clock::now() + kRecordLimit;
  auto size = [&wav] {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(wav, ec);
    return ec ? 0 : n;
  };
  while (std::chrono::steady_clock::now() < deadline && parec.running() && size() < bytes) {
    std::this_thread::sleep_for(kPoll);
  }
  const std::uintmax_t got = size();
  parec.signal(SIGINT);
  parec.wait();
  if (got >= bytes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << device << ": " << got << " bytes recorded\n"
                                       << read_file(wav + ".out") << d.log();
}

// tone_check.py on the recording with the given expectations; its report with a failure.
::testing::AssertionResult tone_check(const std::string& wav, const std::vector<std::string>& expectations) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(ZELTO_SOURCE_DIR) + "/tools/phone-sim/tone_check.py",
                                wav};
  argv.insert(argv.end(), expectations.begin(), expectations.end());
  ChildProcess check(argv, {}, wav + ".tone.txt");
  const int rc = check.wait();
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wav << " (exit " << rc << "): " << read_file(wav + ".tone.txt");
}

// A tone played into `sink` until the returned process goes away.
std::unique_ptr<ChildProcess> play_tone(PulseDaemon& d, const std::string& sink, const std::string& log) {
  const std::string generator = "sox -q -n -r " + std::to_string(kRate) +
                                " -c 1 -b 16 -e signed-integer -t raw - synth 3600 sine " + std::to_string(kPlayedHz) +
                                " gain " + kPlayedGain + " | pacat --raw --device=" + sink +
                                " --format=s16le --channels=1 --rate=" + std::to_string(kRate);
  return std::make_unique<ChildProcess>(std::vector<std::string>{kShell, "-c", generator},
                                        std::map<std::string, std::string>{{"PULSE_SERVER", d.server()}}, log);
}

// The section of `pactl list WHAT` for the endpoint `name`.
std::string section_of(PulseDaemon& d, const char* what, const std::string& name) {
  std::string all;
  if (d.pactl({"list", what}, &all) != 0) return {};
  const std::size_t at = all.find("Name: " + name + "\n");
  if (at == std::string::npos) return {};
  const std::size_t end = all.find("\n\n", at);
  return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class PrivateSoundServer : public ::testing::TestWithParam<ServerCase> {
 protected:
  PulseSetup setup() const {
    PulseSetup s;
    s.kind = GetParam().kind;
    s.quantum = GetParam().quantum;
    s.sinks = {NullEndpoint("spk", "Spk Five (USB)", kRate, 2)};
    s.sources = {NullEndpoint("mic", "Mic Five", kRate, 1)};
    s.sines = {SineSource{"tone", kRate, kSineHz, 2, "Tone Source"}};
    s.default_sink = "spk";
    s.default_source = "tone";
    return s;
  }
  TempDir dir_;
};

}  // namespace

TEST_P(PrivateSoundServer, EveryEndpointIsThereAndCarriesAudio) {
  PulseDaemon d(setup());
  ASSERT_TRUE(d.ok()) << d.log();
  EXPECT_EQ(d.kind(), GetParam().kind);

  // Names and descriptions as the test gave them, spaces and brackets included.
  EXPECT_NE(section_of(d, "sinks", "spk").find("Description: Spk Five (USB)\n"), std::string::npos)
      << section_of(d, "sinks", "spk");
  EXPECT_NE(section_of(d, "sources", "mic").find("Description: Mic Five\n"), std::string::npos)
      << section_of(d, "sources", "mic");
  EXPECT_NE(section_of(d, "sources", "tone").find("Description: Tone Source\n"), std::string::npos)
      << section_of(d, "sources", "tone");
  std::string info;
  ASSERT_EQ(d.pactl({"info"}, &info), 0);
  EXPECT_NE(info.find("Default Sink: spk\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Default Source: tone\n"), std::string::npos) << info;

  // The sine source: its tone, its level, no gap.
  const std::string tone = dir_ / "tone.wav";
  ASSERT_TRUE(record(d, "tone", 2, tone));
  EXPECT_TRUE(
      tone_check(tone, {"--expect-freq", std::to_string(kSineHz), "--freq-tol", kFreqTolerance, "--expect-dbfs",
                        std::to_string(kSineDbfs), "--dbfs-tol", kLevelTolerance, "--min-seconds", kMinSeconds}));

  // The null source: silence, delivered at its pace (the recording filled in real time).
  const std::string silence = dir_ / "mic.wav";
  ASSERT_TRUE(record(d, "mic", 1, silence));
  EXPECT_TRUE(tone_check(silence, {})) << "no tone expected";

  // What is played into the sink is heard on its monitor and on a source made of the monitor.
  ASSERT_NE(d.add_monitor_source("spk", "spk_heard"), kNoModule);
  auto player = play_tone(d, "spk", dir_ / "player.log");
  for (const std::string& device : {std::string("spk.monitor"), std::string("spk_heard")}) {
    SCOPED_TRACE(device);
    const std::string wav = dir_ / (device + ".wav");
    ASSERT_TRUE(record(d, device, 2, wav)) << read_file(dir_ / "player.log");
    EXPECT_TRUE(
        tone_check(wav, {"--skip", "0.2", "--expect-freq", std::to_string(kPlayedHz), "--freq-tol", kFreqTolerance,
                         "--expect-dbfs", kPlayedDbfs, "--dbfs-tol", kLevelTolerance, "--min-seconds", "0.6"}));
  }
  player.reset();

  // A tone taken away is gone from the server.
  SineSource second{"tone2", kRate, kSineHz, 1, ""};
  const uint32_t index = d.add_sine(second);
  ASSERT_NE(index, kNoModule);
  EXPECT_FALSE(section_of(d, "sources", "tone2").empty());
  ASSERT_TRUE(d.unload(index));
  const auto deadline = std::chrono::steady_clock::now() + kRecordLimit;
  while (!section_of(d, "sources", "tone2").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  EXPECT_TRUE(section_of(d, "sources", "tone2").empty());

  d.stop();
  EXPECT_NE(d.pactl({"info"}), 0);
}

// The server runs as the rig's other stand-ins do, in the real-time class where the run may raise
// them: every thread of it, its main loop included, which answers the clients' streams. PulseAudio
// puts its own main thread back to normal priority at its start; on a machine with every core busy
// that thread then answered a 30 ms stream up to 30 ms late and the stream ran dry.
TEST_P(PrivateSoundServer, EveryThreadOfTheServerRunsInTheRealTimeClass) {
  if (rig_realtime_prefix().empty()) GTEST_SKIP() << "the run may not raise programs into the real-time class";
  PulseDaemon d(setup());
  ASSERT_TRUE(d.ok()) << d.log();
  ASSERT_FALSE(d.server_pids().empty());
  for (pid_t pid : d.server_pids()) {
    std::string names;
    for (pid_t tid : normal_policy_threads(pid)) {
      names += read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    }
    EXPECT_EQ(names, "") << "threads of process " << pid << " at normal priority";
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PrivateSoundServer,
                         ::testing::Values(ServerCase{"PulseAudio", SoundServerKind::pulseaudio, kServerQuantum},
                                           ServerCase{"PipeWire", SoundServerKind::pipewire, kServerQuantum},
                                           ServerCase{"PipeWireQuantum1024", SoundServerKind::pipewire, 1024}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// The quantum the test asks for is the graph's period.
TEST(PrivatePipeWire, TheQuantumIsTheGraphsPeriod) {
  for (uint32_t quantum : {256u, 512u, 1024u}) {
    SCOPED_TRACE(quantum);
    PulseSetup s;
    s.kind = SoundServerKind::pipewire;
    s.quantum = quantum;
    PulseDaemon d(s);
    ASSERT_TRUE(d.ok()) << d.log();
    std::string settings;
    ASSERT_EQ(d.run_client({"/usr/bin/pw-metadata", "-n", "settings"}, &settings), 0) << settings;
    for (const char* key : {"clock.quantum", "clock.min-quantum", "clock.max-quantum"}) {
      EXPECT_NE(settings.find(std::string(key) + "' value:'" + std::to_string(quantum) + "'"), std::string::npos)
          << key << "\n"
          << settings;
    }
  }
}
