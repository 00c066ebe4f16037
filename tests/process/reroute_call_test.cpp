// Calls through the real norvex in audio re-route mode, against the PC's own sound server (a
// private PulseAudio daemon, and for the format table and the sessions a private PipeWire too)
// with CorvZeltoSrv running: the UC client (the bus simulator) plays a
// 440 Hz tone into the emulated speaker and records the emulated microphone, the phone carries the
// call control. The tone must come out of the PC's default sink (recorded from its monitor) and
// the default source's 1050 Hz tone must reach the UC client, each at its frequency and level, for
// each endpoint format of the table (a 44.1 kHz sink is switched to 48 kHz by the service). When
// the default sink goes away during the call, or the default sink is the phone's own speaker, the
// user gets the matching warning box and the host's speaker stream is still answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/reroute_call_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_check_command.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCaFile = kRerouteCaFile;
constexpr const char* kPhone = kReroutePhone;
constexpr int kSpeakerHz = kRerouteSpeakerHz;
constexpr int kMicrophoneHz = kRerouteMicrophoneHz;
constexpr int kToneDbfs = -12;
constexpr const char* kFreqTolerance = "5";
constexpr const char* kLevelTolerance = "2";
constexpr double kCallSeconds = 3;
constexpr auto kCallLimit = 60s;

// The box texts of the main window for the two warnings seen here (the "no speaker" box's text
// goes on after a line break, left out).
constexpr const char* kSpeakerUnavailableBox =
    "Configured Speaker device is not available, Please restart Corvala Zelto Vevivuzir to have full audio "
    "capabilities.";
constexpr const char* kNoSpeakerBox =
    "No Speaker device found. Connect external speaker and restart Corvala Zelto Vevivuzir,";
constexpr const char* kNoMicBox =
    "No mic device found. Connect external mic and restart Corvala Zelto Vevivuzir, to have full audio "
    "capabilities";

// The UC client's speaker stream is answered once per 10 ms period; the simulator reports each
// hundred answers, and two reports may lie at most this far apart (at least 80 answers a second).
constexpr auto kHundredAnswersAtMost = 1250ms;
constexpr auto kAnswerReportLimit = 10s;
constexpr long long kAnswersPerReport = 100;
constexpr auto kEventPoll = 20ms;
// Announcements every 0.2 s for a minute: enough for the phone to be found again.
constexpr int kAnnouncementsForTwoSessions = 300;

// The emulated device's product ids for the rate pairs (speaker, microphone).
constexpr int kPid48k48k = 0x0046;
constexpr int kPid16k16k = 0x0047;
constexpr int kPid48k16k = 0x0048;
constexpr int kPid16k48k = 0x0049;

std::string bus_options() {
  return "--sound-server \"$PULSE_SERVER\" --uc-client --heartbeat 500 --call-audio --tone-hz " +
         std::to_string(kSpeakerHz) + " --tone-dbfs " + std::to_string(kToneDbfs) + " --record \"$W/" +
         kRerouteMicrophoneRecording + "\"";
}

// A machine in re-route mode whose phone serves TLS with a certificate Norvex trusts.
class RerouteMachine {
 public:
  explicit RerouteMachine(double call_seconds) : RerouteMachine(reroute_phone_script(call_seconds)) {}
  // `sim_options` are further options of the phone simulator.
  RerouteMachine(const std::string& phone_script, std::string sim_options = "")
      : sim_options_(std::move(sim_options)), pki_(make_pki_dir()) {
    std::filesystem::create_directories(std::filesystem::path(m.path(kCaFile)).parent_path());
    if (!pki_.ok()) return;
    std::filesystem::copy_file(pki_.trusted_ca(), m.path(kCaFile));
    m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000000\n\"Path\"=\"" +
                       m.path("install/") + "\"\n");
    write_file(m.path("phone_script.txt"), phone_script);
    ok_ = true;
  }
  bool ok() const { return ok_; }

  std::unique_ptr<ChildProcess> start(const std::string& server) const {
    return start_reroute_call_run(
        m, server, bus_options(),
        "--transport tls --cert \"" + pki_.good.cert + "\" --key \"" + pki_.good.key + "\" --listen " + kPhone +
            " --announce --announce-from " + kPhone +
            " --announce-interval 0.2 --passcode-check none --keepalive-interval 1 --gruu 'sip:bob@example.test;gr=x'"
            " --script \"$W/phone_script.txt\" " +
            sim_options_);
  }

  // Waits for the end of the phone's script; false when it did not end or an expectation failed.
  ::testing::AssertionResult call_ended() const {
    const std::string phone = m.path(kReroutePhoneRecord);
    if (!wait_for_text(phone, "\"event\": \"script-end\"", kCallLimit)) {
      return ::testing::AssertionFailure()
             << "the phone's script did not end\n"
             << read_file(phone) << read_file(m.path(kRerouteBusEvents)) << read_file(m.log_path());
    }
    if (read_file(phone).find("expect-timeout") != std::string::npos) {
      return ::testing::AssertionFailure() << read_file(phone);
    }
    return ::testing::AssertionSuccess();
  }

  std::string bus_events() const { return read_file(m.path(kRerouteBusEvents)); }
  std::string log() const { return read_file(m.log_path()); }
  std::string trace() const { return read_file(m.trace_path()); }

  NorvexMachine m;

 private:
  std::string make_pki_dir() {
    std::filesystem::create_directories(m.path("pki"));
    return m.path("pki");
  }

  std::string sim_options_;
  OpenSslPki pki_;
  bool ok_ = false;
};

// Whether a silence or a jump of the tone's phase inside it fails the check, or is only reported.
enum class Gaps { fail, reported };

// How the speaker tone on the default sink's monitor is judged. On PulseAudio it arrives whole. On
// PipeWire at its own quantum, where the graph changes its period and its driver as the streams of
// a call come and go, one graph period (5 or 10 ms) still goes silent now and then, about one
// short call in sixteen, while the layer's stream never ran dry and every request of the server
// was answered within a period: a silence made inside the server, so it is reported there. At a
// fixed quantum the minute-long calls (reroute_long_call_test.py) hold the speaker strictly.
Gaps speaker_gaps(SoundServerKind server) { return server == SoundServerKind::pipewire ? Gaps::reported : Gaps::fail; }

// Runs tone_check.py on `wav` against the tone that should be in it; its report goes with a failure.
// The default source's tone reaches the UC client whole: a period lost or padded on the way fails.
::testing::AssertionResult tone_arrived(const NorvexMachine& m, const std::string& wav, int hz, double dbfs,
                                        Gaps gaps = Gaps::fail) {
  const std::string report = wav + ".tone.txt";
  ChildProcess check(tone_check_command(wav, {.hz = hz,
                                              .dbfs = dbfs,
                                              .freq_tolerance = kFreqTolerance,
                                              .dbfs_tolerance = kLevelTolerance,
                                              .gaps_only_reported = gaps == Gaps::reported}),
                     {}, report);
  const int rc = check.wait();
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wav << " (exit " << rc << "): " << read_file(report) << "\n"
                                       << read_file(m.log_path());
}

// The "acked" count of the last iso_out_acked event of the bus simulator, or -1.
long long last_acked(const std::string& events) {
  const std::string field = "\"acked\":";
  const std::size_t at = events.rfind("\"event\":\"iso_out_acked\"");
  if (at == std::string::npos) return -1;
  const std::size_t value = events.find(field, at);
  return value == std::string::npos ? -1 : std::atoll(events.c_str() + value + field.size());
}

// The time until the simulator reports more answers than `after`, polled; nullopt past the limit.
std::optional<std::chrono::steady_clock::time_point> next_report(const RerouteMachine& r, long long after,
                                                                 long long* acked) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerReportLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    *acked = last_acked(r.bus_events());
    if (*acked > after) return std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kEventPoll);
  }
  return std::nullopt;
}

// Whether the host's speaker stream is answered at its pace now: two reports of a hundred answers
// each come close enough together.
::testing::AssertionResult speaker_stream_answered(const RerouteMachine& r) {
  long long first = 0, second = 0;
  const auto t1 = next_report(r, last_acked(r.bus_events()), &first);
  const auto t2 = t1 ? next_report(r, first, &second) : std::nullopt;
  if (!t1 || !t2) return ::testing::AssertionFailure() << "the speaker stream is not answered\n" << r.bus_events();
  const auto per_hundred = (*t2 - *t1) * kAnswersPerReport / (second - first);
  if (per_hundred <= kHundredAnswersAtMost) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a hundred answers took "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(per_hundred).count()
                                       << " ms\n"
                                       << r.bus_events();
}

struct FormatCase {
  const char* name;
  RerouteEndpointFormat sink;
  RerouteEndpointFormat source;
  int product_id;
  int switched_device;  // the endpoint the service switches: 0 the sink, 1 the source, -1 none
};

constexpr int kNoSwitch = -1;

// A whole call while the default sink's monitor is recorded; norvex ends cleanly.
void run_recorded_call(ReroutePc& pc, const RerouteMachine& r) {
  MonitorRecording monitor(pc.server(), kPcSinkName, r.m.path(kRerouteMonitorRecording));
  auto run = r.start(pc.server());
  ASSERT_TRUE(r.call_ended());
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(r.m.output_path());
  EXPECT_TRUE(monitor.stop());
}

// Test names carry the row's name.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class RerouteCall : public ::testing::TestWithParam<std::tuple<FormatCase, SoundServerKind>> {};

}  // namespace

TEST_P(RerouteCall, TheUcClientsToneIsHeardOnTheDefaultSinkAndTheDefaultSourcesToneReachesIt) {
  const FormatCase& c = std::get<0>(GetParam());
  ReroutePc pc(c.sink, c.source, kMicrophoneHz, std::get<1>(GetParam()));
  ASSERT_TRUE(pc.ok()) << pc.daemon().log();
  RerouteMachine r(kCallSeconds);
  ASSERT_TRUE(r.ok());
  ASSERT_NO_FATAL_FAILURE(run_recorded_call(pc, r));

  const std::string log = r.log();
  const std::string events = r.bus_events();
  EXPECT_NE(log.find("*** Audio Re-route Mode is enabled ***"), std::string::npos);
  EXPECT_NE(log.find(std::string("Def Render  Device name: \"") + kPcSinkDescription + "\""), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("Def Capture  Device name: \"") + kPcSourceDescription + "\""), std::string::npos)
      << log;
  // The device presents itself at the rates the PC's endpoints run at.
  EXPECT_NE(events.find("\"product_id\":" + std::to_string(c.product_id) + ","), std::string::npos) << events;
  const std::string service = read_file(r.m.path(kRerouteServiceOutput));
  if (c.switched_device != kNoSwitch) {
    EXPECT_NE(log.find("Post request to service"), std::string::npos) << log;
    EXPECT_NE(service.find("TX: ACK= 1  Device= " + std::to_string(c.switched_device) + "  Freq= 48000"),
              std::string::npos)
        << service;
  } else {
    EXPECT_EQ(log.find("Post request to service"), std::string::npos) << log;
    EXPECT_EQ(service.find("TX: ACK="), std::string::npos) << service;
  }
  // The device's own endpoints came to the server with the enumeration and went with the unplug.
  EXPECT_NE(events.find("{\"event\":\"audio_endpoints\",\"state\":\"present\""), std::string::npos) << events;
  EXPECT_NE(events.find("{\"event\":\"audio_endpoints\",\"state\":\"notpresent\""), std::string::npos) << events;
  // No warning: both endpoints worked.
  EXPECT_EQ(r.trace().find("\"event\":\"box\""), std::string::npos) << r.trace();

  EXPECT_TRUE(tone_arrived(r.m, r.m.path(kRerouteMonitorRecording), kSpeakerHz, kToneDbfs,
                           speaker_gaps(std::get<1>(GetParam()))));
  EXPECT_TRUE(tone_arrived(r.m, r.m.path(kRerouteMicrophoneRecording), kMicrophoneHz, kServerSineDbfs));
}

const FormatCase kFormatCases[] = {
    {"Stereo48k", {48000, 2}, {48000, 2}, kPid48k48k, kNoSwitch},
    {"Mono16k", {16000, 1}, {16000, 1}, kPid16k16k, kNoSwitch},
    {"Source44k1Switched", {16000, 1}, {44100, 2}, kPid16k48k, 1},
    {"Sink44k1Switched", {44100, 2}, {16000, 1}, kPid48k16k, 0},
};

// Test names carry the row's and the server's name.
std::string format_and_server(const ::testing::TestParamInfo<std::tuple<FormatCase, SoundServerKind>>& info) {
  return std::string(std::get<0>(info.param).name) + sound_server_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EndpointFormats, RerouteCall,
                         ::testing::Combine(::testing::ValuesIn(kFormatCases), ::testing::ValuesIn(kSoundServers)),
                         format_and_server);

TEST(RerouteCallFaults, TheDefaultSinkRemovedWhileStreamingGivesTheWarningAndTheHostIsStillAnswered) {
  ReroutePc pc({48000, 2}, {48000, 1}, kMicrophoneHz);
  ASSERT_TRUE(pc.ok()) << pc.daemon().log();
  RerouteMachine r(kCallSeconds + 2);
  ASSERT_TRUE(r.ok());
  auto run = r.start(pc.server());
  ASSERT_TRUE(
      wait_for_text(r.m.path(kRerouteBusEvents), "\"event\":\"uc_call_state\",\"state\":\"in_call\"", kCallLimit))
      << r.bus_events() << r.log();
  ASSERT_TRUE(speaker_stream_answered(r));
  ASSERT_TRUE(pc.daemon().unload(pc.sink_module()));
  EXPECT_TRUE(wait_for_text(r.m.trace_path(), kSpeakerUnavailableBox, 5s)) << r.trace() << r.log();
  EXPECT_TRUE(speaker_stream_answered(r));
  ASSERT_TRUE(r.call_ended());
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(r.m.output_path());
  // Once: the thread stays without a speaker for the rest of the run.
  const std::string trace = r.trace();
  EXPECT_EQ(trace.find(kSpeakerUnavailableBox), trace.rfind(kSpeakerUnavailableBox)) << trace;
}

TEST(RerouteCallFaults, ThePhonesOwnSpeakerAsTheDefaultGivesNoSpeakerAndTheHostIsStillAnswered) {
  ReroutePc pc({48000, 2}, {48000, 1}, kMicrophoneHz);
  ASSERT_TRUE(pc.ok()) << pc.daemon().log();
  // The phone's speaker from an earlier attachment is the PC's default.
  ASSERT_NE(pc.daemon().add_sink(NullEndpoint("deskphone_speaker", "Speakers (Corvala DeskPhone)", 48000, 1)),
            kNoModule);
  ASSERT_TRUE(pc.daemon().set_default_sink("deskphone_speaker"));
  RerouteMachine r(kCallSeconds);
  ASSERT_TRUE(r.ok());
  auto run = r.start(pc.server());
  ASSERT_TRUE(wait_for_text(r.m.trace_path(), kNoSpeakerBox, kCallLimit)) << r.trace() << r.log();
  ASSERT_TRUE(
      wait_for_text(r.m.path(kRerouteBusEvents), "\"event\":\"uc_call_state\",\"state\":\"in_call\"", kCallLimit))
      << r.bus_events() << r.log();
  EXPECT_TRUE(speaker_stream_answered(r));
  ASSERT_TRUE(r.call_ended());
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(r.m.output_path());
  const std::string log = r.log();
  EXPECT_NE(log.find("Def Render  Device name: \"Speakers (Corvala DeskPhone)\""), std::string::npos) << log;
  // The microphone was fine: its tone still reached the UC client.
  EXPECT_TRUE(tone_arrived(r.m, r.m.path(kRerouteMicrophoneRecording), kMicrophoneHz, kServerSineDbfs));
}

TEST(RerouteCallFaults, NoMicrophoneAtStartWarnsOnceAndTheSpeakerStillPlays) {
  ReroutePc pc({48000, 2}, {48000, 1}, kNoMicrophone);
  ASSERT_TRUE(pc.ok()) << pc.daemon().log();
  RerouteMachine r(kCallSeconds);
  ASSERT_TRUE(r.ok());
  ASSERT_NO_FATAL_FAILURE(run_recorded_call(pc, r));
  const std::string trace = r.trace();
  ASSERT_NE(trace.find(kNoMicBox), std::string::npos) << trace << r.log();
  EXPECT_EQ(trace.find(kNoMicBox), trace.rfind(kNoMicBox)) << trace;
  // The UC client's microphone stream was answered all the same (silence), and the speaker
  // direction is untouched.
  const std::string events = r.bus_events();
  const std::size_t in = events.rfind("\"event\":\"iso_in_bytes\"");
  ASSERT_NE(in, std::string::npos) << events;
  EXPECT_EQ(events.find("\"bytes\":0,", in), std::string::npos) << events.substr(in, 200);
  EXPECT_TRUE(tone_arrived(r.m, r.m.path(kRerouteMonitorRecording), kSpeakerHz, kToneDbfs));
}

class RerouteSessions : public ::testing::TestWithParam<SoundServerKind> {};

// The device's endpoints leave the sound server with each unplug, so the endpoint watcher lets the
// next session take a phone again: the phone pairs, hangs up the connection, and pairs again.
TEST_P(RerouteSessions, TheDevicesEndpointsGoWithTheUnplugAndTheNextSessionPairsAgain) {
  ReroutePc pc({48000, 2}, {48000, 1}, kMicrophoneHz, GetParam());
  ASSERT_TRUE(pc.ok()) << pc.daemon().log();
  RerouteMachine r("expect WebServerConfig 30\nexpect Notify 15\nexpect GruuRequest 15\nsleep 0.5\nclose\n",
                   "--connections 2 --announce-count " + std::to_string(kAnnouncementsForTwoSessions));
  ASSERT_TRUE(r.ok());
  auto run = r.start(pc.server());
  const std::string phone = r.m.path(kReroutePhoneRecord);
  const auto deadline = std::chrono::steady_clock::now() + kCallLimit;
  // Each connection ends when the phone's script closes it.
  const std::string closed = "\"by\": \"close\"";
  auto hang_ups = [&] {
    const std::string text = read_file(phone);
    std::size_t n = 0;
    for (std::size_t at = text.find(closed); at != std::string::npos; at = text.find(closed, at + 1)) ++n;
    return n;
  };
  while (hang_ups() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kEventPoll);
  ASSERT_EQ(hang_ups(), 2u) << read_file(phone) << r.bus_events() << r.log();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(r.m.output_path());

  // Present, gone with the first unplug, present again for the second session.
  const std::string events = r.bus_events();
  const std::string present = "\"event\":\"audio_endpoints\",\"state\":\"present\"";
  const std::string gone = "\"event\":\"audio_endpoints\",\"state\":\"notpresent\"";
  const std::size_t first = events.find(present);
  ASSERT_NE(first, std::string::npos) << events;
  const std::size_t removed = events.find(gone, first);
  ASSERT_NE(removed, std::string::npos) << events;
  EXPECT_NE(events.find(present, removed), std::string::npos) << events;
  // The watcher saw the phone's endpoints come and go.
  const std::string log = r.log();
  const std::size_t active = log.find("New device state is DEVICE_STATE_ACTIVE");
  ASSERT_NE(active, std::string::npos) << log;
  EXPECT_NE(log.find("New device state is DEVICE_STATE_NOTPRESENT", active), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Servers, RerouteSessions, ::testing::ValuesIn(kSoundServers),
                         [](const ::testing::TestParamInfo<SoundServerKind>& info) {
                           return std::string(sound_server_name(info.param));
                         });
