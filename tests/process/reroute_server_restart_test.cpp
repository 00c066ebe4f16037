// The PC's sound server goes away in the middle of a re-route call and comes back, with the real
// norvex, CorvZeltoSrv, the bus simulator as the UC client and the phone simulator, on PulseAudio
// and on PipeWire. What the program must do then:
// - both endpoint watchers hear that the endpoints they knew are gone (NOTPRESENT, the phone's own
//   among them, so the next session is not held back by an endpoint that no longer exists) and,
//   once the server is back, that its endpoints were added;
// - both re-route threads give their endpoints up, each with its one warning box, and answer the
//   host from then on on their own 10 ms pace (no endpoint is picked again during the run);
// - the next session pairs with the phone, the device's endpoints appear in the new server and
//   the host's streams are answered again, without a loop of refused connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/reroute_call_run.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCaFile = kRerouteCaFile;
constexpr const char* kPhone = kReroutePhone;
constexpr int kSpeakerHz = kRerouteSpeakerHz;
constexpr int kMicrophoneHz = kRerouteMicrophoneHz;
// Each connection's call lasts this long: long enough for the server to be ended and started
// again inside the first call on a busy machine.
constexpr double kCallSeconds = 12;
constexpr int kSessions = 2;
constexpr int kAnnouncements = 400;  // every 0.2 s: enough for both sessions
constexpr auto kStepLimit = 60s;
constexpr auto kReactionLimit = 15s;
constexpr auto kPoll = 20ms;

constexpr const char* kSpeakerUnavailableBox = "Configured Speaker device is not available";
constexpr const char* kMicUnavailableBox = "Configured Mic device is not available";
constexpr const char* kInCall = "\"event\":\"uc_call_state\",\"state\":\"in_call\"";
constexpr const char* kDeviceEndpointsPresent = "\"event\":\"audio_endpoints\",\"state\":\"present\"";
constexpr const char* kHungUp = "\"by\": \"close\"";
// The phone's own endpoints as the layer names them.
constexpr const char* kPhoneSpeakerName = "Device name: \"Speakers (Corvala DeskPhone)\"";
constexpr const char* kPhoneMicrophoneName = "Device name: \"Microphone (Corvala DeskPhone)\"";
constexpr const char* kRefused = "Soft device is not removed completely";
// Between two sessions the unplug's removal may still be on its way for a moment; a loop on an
// endpoint nobody removes writes the line once a second for as long as the program runs.
constexpr std::size_t kRefusalsAtMost = 3;

// The host's streams count as answered when this many answers come within kReactionLimit: a
// stream left without answers (a thread stuck on the server that went) fails it. Their pace is
// for the call tests: with every core busy on a shared machine it was seen at 50-75 a second
// here, in normal mode before the restart as well as after it.
constexpr long long kAnswersMeasured = 100;

std::size_t occurrences(const std::string& text, const std::string& needle, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The number `field` of the last event `name` in the bus simulator's event lines, or -1.
long long last_number(const std::string& events, const std::string& name, const std::string& field) {
  const std::size_t at = events.rfind("\"event\":\"" + name + "\"");
  if (at == std::string::npos) return -1;
  const std::size_t value = events.find("\"" + field + "\":", at);
  return value == std::string::npos ? -1 : std::atoll(events.c_str() + value + field.size() + 3);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

class RestartRun {
 public:
  RestartRun() : pki_(folder("pki")) {
    std::filesystem::create_directories(std::filesystem::path(m.path(kCaFile)).parent_path());
    if (!pki_.ok()) return;
    std::filesystem::copy_file(pki_.trusted_ca(), m.path(kCaFile));
    m.machine_settings("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000000\n\"Path\"=\"" +
                       m.path("install/") + "\"\n");
    std::ostringstream script;
    script << "expect WebServerConfig 30\nexpect Notify 15\nexpect GruuRequest 15\nsleep 0.5\nkey AnswerCall\nsleep "
           << kCallSeconds << "\nkey EndCall\nsleep 0.5\nclose\n";
    write_file(m.path("phone_script.txt"), script.str());
    ready_ = true;
  }
  bool ready() const { return ready_; }

  std::unique_ptr<ChildProcess> start(const std::string& server) {
    return start_reroute_call_run(
        m, server,
        "--sound-server \"$PULSE_SERVER\" --uc-client --heartbeat 500 --call-audio --tone-hz " +
            std::to_string(kSpeakerHz) + " --record \"$W/" + kRerouteMicrophoneRecording + "\"",
        "--transport tls --cert \"" + pki_.good.cert + "\" --key \"" + pki_.good.key + "\" --listen " + kPhone +
            " --announce --announce-from " + kPhone + " --announce-interval 0.2 --announce-count " +
            std::to_string(kAnnouncements) + " --connections " + std::to_string(kSessions) +
            " --passcode-check none --keepalive-interval 1 --gruu 'sip:bob@example.test;gr=x'"
            " --script \"$W/phone_script.txt\"");
  }

  std::string events() const { return read_file(m.path(kRerouteBusEvents)); }
  std::string phone() const { return read_file(m.path(kReroutePhoneRecord)); }
  std::string log() const { return read_file(m.log_path()); }
  std::string trace() const { return read_file(m.trace_path()); }
  std::string all() const { return phone() + events() + log() + trace(); }

  // Whether the host's speaker stream (`iso_out_acked`, "acked") or microphone stream
  // (`iso_in_bytes`, "replies") is answered now.
  ::testing::AssertionResult answered(const std::string& event, const std::string& field) const {
    long long first = -1;
    wait_until([&] { return (first = last_number(events(), event, field)) >= 0; }, kReactionLimit);
    long long now = first;
    const auto t0 = std::chrono::steady_clock::now();
    wait_until([&] { return (now = last_number(events(), event, field)) >= first + kAnswersMeasured; }, kReactionLimit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (first >= 0 && now >= first + kAnswersMeasured) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << event << ": " << (now - first) << " answers in " << seconds << " s\n"
                                         << events();
  }

  NorvexMachine m;

 private:
  std::string folder(const char* name) {
    std::filesystem::create_directories(m.path(name));
    return m.path(name);
  }

  OpenSslPki pki_;
  bool ready_ = false;
};

class ServerRestart : public ::testing::TestWithParam<SoundServerKind> {};

}  // namespace

TEST_P(ServerRestart, TheWatchersFollowTheServerTheThreadsGoSilentAndTheNextSessionPairsAgain) {
  ReroutePc pc({48000, 2}, {48000, 1}, kMicrophoneHz, GetParam());
  ASSERT_TRUE(pc.ok()) << pc.daemon().log();
  RestartRun r;
  ASSERT_TRUE(r.ready());
  auto run = r.start(pc.server());

  // The first call runs through the PC's endpoints.
  ASSERT_TRUE(wait_for_text(r.m.path(kRerouteBusEvents), kInCall, kStepLimit)) << r.all();
  ASSERT_TRUE(r.answered("iso_out_acked", "acked"));
  ASSERT_NE(r.log().find(kPhoneSpeakerName), std::string::npos) << r.log();
  ASSERT_EQ(r.trace().find("\"event\":\"box\""), std::string::npos) << r.trace();
  const std::size_t before_kill = r.log().size();

  // The server goes away and a new one takes its socket.
  ASSERT_TRUE(pc.restart()) << pc.daemon().log();
  const bool first_call_running = r.phone().find(kHungUp) == std::string::npos;

  // Each thread gives its endpoint up once and warns once.
  EXPECT_TRUE(wait_for_text(r.m.trace_path(), kSpeakerUnavailableBox, kReactionLimit)) << r.trace() << r.log();
  EXPECT_TRUE(wait_for_text(r.m.trace_path(), kMicUnavailableBox, kReactionLimit)) << r.trace() << r.log();
  // The host is still answered, by the threads on their own, while the call goes on.
  if (first_call_running) {
    EXPECT_TRUE(r.answered("iso_out_acked", "acked"));
    EXPECT_TRUE(r.answered("iso_in_bytes", "replies"));
  }

  // The next session: paired, the device's endpoints in the new server, the host answered.
  ASSERT_TRUE(wait_until([&] { return occurrences(r.events(), kInCall) >= kSessions; }, kStepLimit)) << r.all();
  EXPECT_TRUE(r.answered("iso_out_acked", "acked"));
  EXPECT_TRUE(r.answered("iso_in_bytes", "replies"));
  ASSERT_TRUE(wait_until([&] { return occurrences(r.phone(), kHungUp) >= kSessions; }, kStepLimit)) << r.all();
  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << read_file(r.m.output_path());
  EXPECT_TRUE(first_call_running) << "the server came back only after the first call: " << r.phone();

  const std::string log = r.log();
  const std::string after = log.substr(before_kill);
  const std::string events = r.events();
  const std::string trace = r.trace();
  // The watchers: the phone's endpoints and the PC's went with the server...
  const std::size_t gone = after.find("New device state is DEVICE_STATE_NOTPRESENT");
  ASSERT_NE(gone, std::string::npos) << after;
  EXPECT_NE(after.find(kPhoneSpeakerName), std::string::npos) << after;
  EXPECT_NE(after.find(kPhoneMicrophoneName), std::string::npos) << after;
  // ...and the PC's endpoints were added again with the new server, and the phone's with the
  // next session's plug-in.
  const std::size_t added = after.find("-->Added device", gone);
  ASSERT_NE(added, std::string::npos) << after;
  EXPECT_NE(after.find(std::string("Device name: \"") + kPcSinkDescription + "\"", added), std::string::npos) << after;
  EXPECT_NE(after.find(std::string("Device name: \"") + kPcSourceDescription + "\"", added), std::string::npos)
      << after;
  EXPECT_NE(after.find("New device state is DEVICE_STATE_ACTIVE", added), std::string::npos) << after;
  // The threads: each took its pick-device event once and never picked again.
  EXPECT_EQ(occurrences(log, "pb event set pick device"), 1u) << after;
  EXPECT_EQ(occurrences(log, "cp event set pick device"), 1u) << after;
  EXPECT_EQ(occurrences(log, "Def Render  Device name:"), 1u) << log;
  EXPECT_EQ(occurrences(trace, kSpeakerUnavailableBox), 1u) << trace;
  EXPECT_EQ(occurrences(trace, kMicUnavailableBox), 1u) << trace;
  // The session after the restart took the phone without a loop of refusals.
  EXPECT_LE(occurrences(log, kRefused), kRefusalsAtMost) << after;
  // The device's endpoints came to the new server with the second plug-in (the first unplug
  // could not remove them: they had gone with the old server).
  EXPECT_EQ(occurrences(events, kDeviceEndpointsPresent), static_cast<std::size_t>(kSessions)) << events;
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerRestart, ::testing::ValuesIn(kSoundServers),
                         [](const ::testing::TestParamInfo<SoundServerKind>& info) {
                           return std::string(sound_server_name(info.param));
                         });
