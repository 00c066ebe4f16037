// A call through the emulated speakerphone with Debian's own kernel as the PC: the guest under
// qemu imports the device from the bus driver on the host and uses it as a desktop would, with
// snd-usb-audio and usbhid. Its aplay and arecord open the streams (which is what asks the phone
// to start its speaker and microphone), the phone simulator records what reaches the phone's
// speaker and plays a tone as the phone's microphone, and the phone's answer key comes back to
// the guest as a HID input report on hidraw, as any UC client on the desktop would read it. In
// re-route mode the guest's tone comes out of the PC's own default sink (a private PulseAudio
// daemon) and the PC's default source reaches the guest's arecord.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/busdriver_run.h"
#include "tests/support/guest_call_run.h"
#include "tests/support/media_call_run.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/qemu_guest.h"
#include "tests/support/reroute_call_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::GuestCallRun;
using testing_support::NorvexMachine;
using testing_support::QemuGuest;
using testing_support::read_file;
using testing_support::tone_arrived;

constexpr auto kStreamLimit = 40s;
constexpr auto kPhoneLimit = 10s;
constexpr auto kKeyLimit = 15s;
// The PC's own sound server in re-route mode: a sink and a source of a common desktop format.
constexpr std::uint32_t kPcRate = 48000;
constexpr std::uint32_t kPcChannels = 2;
constexpr int kMediaPort = 5004;
constexpr const char* kSpeakerRecord = "speaker.wav";  // then speaker-2.wav, ...

const testing_support::GuestImageRecipe kImage{ZELTO_QEMU_IMAGE_BUILDER, ZELTO_GUEST_AGENT, ZELTO_QEMU_CACHE};

constexpr int kSpeakerHz = testing_support::kGuestSpeakerHz;
constexpr int kMicrophoneHz = testing_support::kGuestMicrophoneHz;
constexpr int kToneDbfs = testing_support::kGuestToneDbfs;
// An interrupted playback runs this long (seconds) before its signal.
constexpr const char* kInterruptAfter = "1";
// The microphone's first moments are silence while the phone's sender starts.
constexpr const char* kRecordSeconds = "4";

// In playback mode the device has one stream format, 16 kHz mono 16-bit, and the guest plays and
// records it as it is. In re-route mode its rates follow the PC's endpoints (48 kHz here), and
// the guest's ALSA converts, as a desktop's sound server would. Card 0 is the guest's only card.
constexpr const char* kPcmAsIs = "-D hw:0,0 -f S16_LE -r 16000 -c 1";
constexpr const char* kPcmConverted = "-D plughw:0,0 -f S16_LE -r 16000 -c 1";
constexpr const char* kRerouteRates = "Rates: 48000";

// Once the guest's UC-client role says the call is in progress, the user presses the phone's
// answer key.
constexpr const char* kPhoneScript =
    "expect LCInCall 170\n"
    "sleep 0.3\n"
    "key AnswerCall\n";

// The display control report with the in-call state, as a UC client sends it (report id, state).
const std::string kInCallReport("\x13\x28", 2);
// The phone's answer key on the telephony report (id 1): first all keys up, then the hook
// switch's off-hook bit. The device always sends 33 bytes, the rest zero.
constexpr const char* kKeysUpStart = "010000";
constexpr const char* kOffHookStart = "010100";
constexpr std::size_t kInputReportSize = 33;
constexpr std::size_t kReportStartSize = 3;

std::string padded_report(const char* start) {
  std::string hex = start;
  for (std::size_t i = kReportStartSize; i < kInputReportSize; ++i) hex += "00";
  return hex;
}

// usbhid drops input for 50 ms after the node is opened; the reader gets ample time for that.
constexpr const char* kReaderSettle = "0.3";

std::string hidraw_node() { return "/dev/$(ls /sys/class/hidraw | head -n1)"; }

// The guest's CPU is emulated: when the host is busy, its kernel may miss a few of the stream's
// deadlines, and the tone arrives with a glitch. A fault of the device or the bus driver shows in
// every attempt, a starved guest hardly twice in a row.
constexpr int kStreamAttempts = 2;

template <typename Attempt>
::testing::AssertionResult within_attempts(Attempt attempt) {
  std::string failures;
  for (int i = 1; i <= kStreamAttempts; ++i) {
    ::testing::AssertionResult result = attempt(i);
    if (result) return result;
    failures += "attempt " + std::to_string(i) + ": " + result.message() + "\n";
    std::cout << "attempt " << i << " failed: " << result.message() << "\n";
  }
  return ::testing::AssertionFailure() << failures;
}

// A capture beside the playback, as a UC client opens the microphone during a call: it starts
// this long (seconds) into the tone, so that its interface changes its alternate setting while
// the speaker streams, and records on past the tone's end; it must have recorded at least this
// much.
constexpr const char* kBesideAfter = "0.5";
constexpr const char* kBesideSeconds = "2";
constexpr const char* kBesideFile = "/tmp/beside.raw";
constexpr int kBesideBytesAtLeast = 16000;  // half a second of the device's format

enum class Beside { nothing, capture };

::testing::AssertionResult speaker_tone_arrives(QemuGuest& guest, const NorvexMachine& m, const std::string& phone_path,
                                                Beside beside = Beside::nothing) {
  const std::size_t stopped_before = testing_support::stopped_speaker_streams(phone_path);
  const std::string play = std::string("aplay -q ") + kPcmAsIs + " " + testing_support::kGuestToneFile;
  const std::string command = beside == Beside::nothing
                                  ? play
                                  : std::string("rm -f ") + kBesideFile + "; (sleep " + kBesideAfter +
                                        "; exec arecord -q " + kPcmAsIs + " -t raw -d " + kBesideSeconds + " " +
                                        kBesideFile + ") & r=$!; " + play + "; a=$?; wait $r; c=$?; " +
                                        "[ $a -eq 0 ] && [ $c -eq 0 ] && [ $(stat -c %s " + kBesideFile + ") -ge " +
                                        std::to_string(kBesideBytesAtLeast) + " ]";
  auto played = guest.run(command, kStreamLimit);
  if (!played.ok()) return ::testing::AssertionFailure() << "aplay: " << played.code << " " << played.output;
  const std::string speaker = testing_support::last_speaker_recording(phone_path, stopped_before);
  if (speaker.empty()) return ::testing::AssertionFailure() << "no recording at the phone\n" << read_file(phone_path);
  return tone_arrived(m, speaker, kSpeakerHz, testing_support::kGuestToneDbfs, "1");
}

::testing::AssertionResult microphone_tone_arrives(QemuGuest& guest, const NorvexMachine& m, const char* pcm,
                                                   int attempt, int hz, double dbfs) {
  auto recorded = guest.run(std::string("arecord -q ") + pcm + " -d " + kRecordSeconds + " /tmp/mic.wav", kStreamLimit);
  if (!recorded.ok()) return ::testing::AssertionFailure() << "arecord: " << recorded.code << " " << recorded.output;
  auto wav = guest.run("cat /tmp/mic.wav");
  if (!wav.ok()) return ::testing::AssertionFailure() << "cat: " << wav.output;
  const std::string path = m.path("microphone-" + std::to_string(attempt) + ".wav");
  testing_support::write_file(path, wav.output);
  return tone_arrived(m, path, hz, dbfs);
}

TEST(GuestCall, TonesCrossBothWaysAndThePhonesAnswerKeyArrivesOnHidraw) {
  GuestCallRun call(true, kImage);
  std::string why;
  if (call.skip(&why)) GTEST_SKIP() << why;
  NorvexMachine& m = call.m;
  testing_support::write_file(m.path("phone_script.txt"), kPhoneScript);
  ASSERT_TRUE(call.start("--media-port " + std::to_string(kMediaPort) + " --media-record \"$W/" + kSpeakerRecord +
                         "\" --media-send tone:" + std::to_string(kMicrophoneHz) + ":" + std::to_string(kToneDbfs) +
                         " --script \"$W/phone_script.txt\""));
  QemuGuest& guest = *call.guest;
  const std::string phone_path = m.path(testing_support::kBusDriverPhoneRecord);

  // An interrupted playback first: its outstanding URBs are unlinked, and the stream must carry
  // the next playback's audio intact.
  auto interrupted = guest.run(
      std::string("timeout -s INT ") + kInterruptAfter + " aplay -q " + kPcmAsIs + " /dev/zero", kStreamLimit);
  EXPECT_NE(interrupted.code, -1) << interrupted.output;

  // The speaker: aplay opens the stream (the phone is asked to start playing), plays the tone
  // and closes it again (the phone stops and writes what it received).
  EXPECT_TRUE(within_attempts([&](int) { return speaker_tone_arrives(guest, m, phone_path); }));
  // The same with a capture starting beside it: the speaker's tone stays whole.
  EXPECT_TRUE(within_attempts([&](int) { return speaker_tone_arrives(guest, m, phone_path, Beside::capture); }));

  // The microphone: arecord opens the stream (the phone starts speaking its tone) and records.
  EXPECT_TRUE(within_attempts(
      [&](int attempt) { return microphone_tone_arrives(guest, m, kPcmAsIs, attempt, kMicrophoneHz, kToneDbfs); }));

  // The key: a reader holds the hidraw node open (so usbhid polls the interrupt endpoint), the
  // guest says the call is in progress, and the phone answers with its key once told so.
  const std::string node = hidraw_node();
  ASSERT_TRUE(guest
                  .run("rm -f /tmp/keys; (timeout 20 sh -c 'exec 3<" + node +
                       "; while :; do dd bs=64 count=1 <&3 2>/dev/null | od -An -tx1 | tr -d \" \\n\"; echo; done' > "
                       "/tmp/keys 2>&1) "
                       ">/dev/null 2>&1 &")
                  .ok());
  ASSERT_TRUE(guest.put_file("/tmp/in_call.bin", kInCallReport).ok());
  auto written =
      guest.run(std::string("sleep ") + kReaderSettle + "; dd if=/tmp/in_call.bin of=" + node + " bs=2 count=1 2>&1");
  EXPECT_TRUE(written.ok()) << written.output;
  EXPECT_TRUE(testing_support::wait_for_text(phone_path, "\"element\": \"LCInCall\"", kPhoneLimit))
      << read_file(phone_path) << read_file(m.log_path());
  auto key = guest.wait_until(std::string("grep -q ^") + kOffHookStart + " /tmp/keys", kKeyLimit);
  const std::string reports = guest.run("cat /tmp/keys").output;
  EXPECT_TRUE(key.ok()) << reports << read_file(phone_path);
  const auto up = reports.find(padded_report(kKeysUpStart) + "\n");
  const auto off_hook = reports.find(padded_report(kOffHookStart) + "\n");
  EXPECT_NE(up, std::string::npos) << reports;
  EXPECT_LT(up, off_hook) << reports;

  call.expect_clean_kernel_log();
}

// Re-route mode: the host's speaker stream goes to the PC's own default sink and the PC's default
// source feeds the device's microphone; the phone carries only the call control.
TEST(GuestCall, InRerouteModeTheGuestsToneComesOutOfThePcsSinkAndThePcsMicrophoneReachesTheGuest) {
  GuestCallRun call(false, kImage);
  std::string why;
  if (call.skip(&why)) GTEST_SKIP() << why;
  testing_support::ReroutePc pc({kPcRate, kPcChannels}, {kPcRate, kPcChannels}, kMicrophoneHz);
  ASSERT_TRUE(pc.ok()) << pc.daemon().log();
  testing_support::ScopedPulseServer pulse(pc.server());
  ASSERT_TRUE(call.start(""));
  QemuGuest& guest = *call.guest;
  NorvexMachine& m = call.m;
  // The device took the PC's rates, both ways.
  const std::string stream = guest.run("cat /proc/asound/card0/stream0").output;
  EXPECT_EQ(stream.find("Rates: 16000"), std::string::npos) << stream;
  EXPECT_NE(stream.find(kRerouteRates), std::string::npos) << stream;

  EXPECT_TRUE(within_attempts([&](int attempt) {
    const std::string wav = m.path("sink-monitor-" + std::to_string(attempt) + ".wav");
    testing_support::MonitorRecording monitor(pc.server(), testing_support::kPcSinkName, wav);
    auto played = guest.run(
        std::string("aplay -q ") + kPcmConverted + std::string(" ") + testing_support::kGuestToneFile, kStreamLimit);
    if (!played.ok()) return ::testing::AssertionFailure() << "aplay: " << played.code << " " << played.output;
    if (!monitor.stop()) return ::testing::AssertionFailure() << "parec: " << read_file(wav + ".out");
    // The guest's stream reaches the device whole, but the PC's sound server itself still leaves
    // an odd period of silence in a short re-routed call when every core is busy: shown, not held.
    return tone_arrived(m, wav, kSpeakerHz, testing_support::kGuestToneDbfs, "1", testing_support::GuestGaps::reported);
  })) << read_file(m.log_path());
  EXPECT_TRUE(within_attempts([&](int attempt) {
    return microphone_tone_arrives(guest, m, kPcmConverted, attempt, kMicrophoneHz, testing_support::kServerSineDbfs);
  })) << read_file(m.log_path());

  call.expect_clean_kernel_log();
}

}  // namespace
