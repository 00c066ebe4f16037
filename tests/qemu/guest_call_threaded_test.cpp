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
using testing_support::NorvexMachine;
using testing_support::QemuGuest;
using testing_support::read_file;

constexpr auto kBootLimit = 60s;
constexpr auto kReadyLimit = 40s;
constexpr auto kDeviceLimit = 20s;
constexpr auto kStreamLimit = 40s;
constexpr auto kPhoneLimit = 10s;
constexpr auto kKeyLimit = 15s;
constexpr std::uint16_t kUsbipPort = 3240;
constexpr const char* kBusId = "1-1";
constexpr const char* kDevicePresent = "grep -qs 1209 /sys/bus/usb/devices/*/idVendor";

// The phone has an address of its own, since it and the PC use the same media port; over TLS
// Norvex connects to that address itself.
constexpr const char* kPhone = "127.0.0.2";
constexpr const char* kCaFile = "install/caCerts/corvZeltoCaCerts.pem";
// The PC's own sound server in re-route mode: a sink and a source of a common desktop format.
constexpr std::uint32_t kPcRate = 48000;
constexpr std::uint32_t kPcChannels = 2;
constexpr int kMediaPort = 5004;
constexpr const char* kSpeakerRecord = "speaker.wav";  // then speaker-2.wav, ...

// The tones: what the guest plays into the speaker, what the phone speaks into its microphone.
constexpr int kSpeakerHz = 440;
constexpr int kMicrophoneHz = 1000;
constexpr int kToneDbfs = -12;
constexpr const char* kFreqTolerance = "5";
constexpr const char* kLevelTolerance = "3";
constexpr const char* kToneSeconds = "2";
constexpr const char* kMinToneSeconds = "1";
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

constexpr auto kPollStep = 100ms;
constexpr const char* kRxStarted = "\"event\": \"media_rx_started\"";
constexpr const char* kRxStopped = "\"event\": \"media_rx_stopped\"";

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The text field `name` of one line of the phone's record.
std::string text_field(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

// The phone makes a recording of each speaker stream (PBstart to PBstop), the kernel's own
// stream probing included. Waits until a stream stopped after `stopped_before` recordings and
// none is open, and names the last recording; empty when none came.
std::string last_speaker_recording(const std::string& phone_path, std::size_t stopped_before) {
  const auto until = std::chrono::steady_clock::now() + kPhoneLimit;
  do {
    const std::string phone = read_file(phone_path);
    const auto stopped = lines_with(phone, kRxStopped);
    if (stopped.size() > stopped_before && stopped.size() == lines_with(phone, kRxStarted).size()) {
      return text_field(stopped.back(), "file");
    }
    std::this_thread::sleep_for(kPollStep);
  } while (std::chrono::steady_clock::now() < until);
  return {};
}

std::string hidraw_node() { return "/dev/$(ls /sys/class/hidraw | head -n1)"; }

// Runs tone_check.py on `wav`; its report goes with a failure.
::testing::AssertionResult tone_arrived(const NorvexMachine& m, const std::string& wav, int hz,
                                        double dbfs = kToneDbfs) {
  const std::string report = m.path(std::filesystem::path(wav).filename().string() + ".tone.txt");
  ChildProcess check({"/usr/bin/python3", std::string(ZELTO_SOURCE_DIR) + "/tools/phone-sim/tone_check.py", wav,
                      "--expect-freq", std::to_string(hz), "--freq-tol", kFreqTolerance, "--expect-dbfs",
                      std::to_string(dbfs), "--dbfs-tol", kLevelTolerance, "--min-seconds", kMinToneSeconds},
                     {}, report);
  const int rc = check.wait();
  std::cout << wav << ": " << read_file(report);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wav << " (exit " << rc << "): " << read_file(report);
}

// A WAV file of the device's format holding a sine of `hz` at the test's level, made by sox.
std::string tone_wav(const NorvexMachine& m, int hz) {
  const std::string path = m.path("tone-" + std::to_string(hz) + ".wav");
  ChildProcess sox({"/usr/bin/sox", "-n", "-r", "16000", "-b", "16", "-c", "1", "-e", "signed-integer", path, "synth",
                    kToneSeconds, "sine", std::to_string(hz), "gain", std::to_string(kToneDbfs)},
                   {}, m.path("sox.out"));
  if (sox.wait() != 0) return {};
  return read_file(path);
}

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

::testing::AssertionResult speaker_tone_arrives(QemuGuest& guest, const NorvexMachine& m,
                                                const std::string& phone_path) {
  const std::size_t stopped_before = lines_with(read_file(phone_path), kRxStopped).size();
  auto played = guest.run(std::string("aplay -q ") + kPcmAsIs + " /tmp/tone.wav", kStreamLimit);
  if (!played.ok()) return ::testing::AssertionFailure() << "aplay: " << played.code << " " << played.output;
  const std::string speaker = last_speaker_recording(phone_path, stopped_before);
  if (speaker.empty()) return ::testing::AssertionFailure() << "no recording at the phone\n" << read_file(phone_path);
  return tone_arrived(m, speaker, kSpeakerHz);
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

// The phone (TLS with a certificate norvex trusts), the bus driver and norvex in one of the two
// audio modes; the guest booted, the device imported and its card and hidraw node made.
class GuestCallRun {
 public:
  explicit GuestCallRun(bool playback_mode) : playback_mode_(playback_mode) {}

  // Skips (true) where qemu or a tool the call needs cannot run.
  bool skip(std::string* why) {
    qemu_ = testing_support::find_qemu(why);
    if (!qemu_) return true;
    for (const char* tool : {"ffmpeg", "sox", "parec"}) {
      if (!testing_support::program_on_path(tool)) {
        *why = std::string("needs ") + tool;
        return true;
      }
    }
    return false;
  }

  // `phone_options`: the phone simulator's options beyond its transport and announcements.
  ::testing::AssertionResult start(const std::string& phone_options) {
    std::string why;
    auto image = testing_support::prepare_guest_image(
        {ZELTO_QEMU_IMAGE_BUILDER, ZELTO_GUEST_AGENT, ZELTO_QEMU_CACHE}, &why);
    if (!image) return ::testing::AssertionFailure() << why;
    std::filesystem::create_directories(m.path("pki"));
    std::filesystem::create_directories(std::filesystem::path(m.path(kCaFile)).parent_path());
    pki_ = std::make_unique<testing_support::OpenSslPki>(m.path("pki"));
    if (!pki_->ok()) return ::testing::AssertionFailure() << "no test certificates";
    std::filesystem::copy_file(pki_->trusted_ca(), m.path(kCaFile));
    m.machine_settings(std::string("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:0000000") +
                       (playback_mode_ ? "1" : "0") + "\n\"Path\"=\"" + m.path("install/") + "\"\n");
    tone = tone_wav(m, kSpeakerHz);
    if (tone.empty()) return ::testing::AssertionFailure() << read_file(m.path("sox.out"));
    run_ = testing_support::start_busdriver_run(
        m, "--transport tls --cert \"" + pki_->good.cert + "\" --key \"" + pki_->good.key + "\" --listen " + kPhone +
               " --announce --announce-from " + kPhone +
               " --announce-interval 0.2 --passcode-check none --keepalive-interval 1 --status Paired " +
               phone_options);
    const std::string driver_log = m.path(testing_support::kBusDriverOutput);

    guest = std::make_unique<QemuGuest>(*qemu_, *image, dir_.path());
    if (!guest->boot(kBootLimit, &why)) return ::testing::AssertionFailure() << why;
    auto loaded = guest->load_usb_drivers();
    if (!loaded.ok()) return ::testing::AssertionFailure() << loaded.output;
    if (!testing_support::wait_for_text(driver_log, "ready for export", kReadyLimit)) {
      return ::testing::AssertionFailure() << read_file(driver_log) << read_file(m.output_path())
                                           << read_file(m.log_path());
    }
    auto imported = guest->import_device(kBusId, kUsbipPort);
    if (!imported.ok()) return ::testing::AssertionFailure() << imported.output << read_file(driver_log);
    if (!guest->wait_until(kDevicePresent, kDeviceLimit).ok()) {
      return ::testing::AssertionFailure() << guest->run("dmesg | tail -30").output << read_file(driver_log);
    }
    if (!guest->wait_until("grep -qs Capture /proc/asound/card0/stream0", kDeviceLimit).ok()) {
      return ::testing::AssertionFailure() << guest->run("cat /proc/asound/cards; dmesg | tail -20").output;
    }
    if (!guest->wait_until("ls /sys/class/hidraw/hidraw* >/dev/null 2>&1", kDeviceLimit).ok()) {
      return ::testing::AssertionFailure() << "no hidraw node";
    }
    auto put = guest->put_file("/tmp/tone.wav", tone);
    if (!put.ok()) return ::testing::AssertionFailure() << put.output;
    return ::testing::AssertionSuccess();
  }

  // No URB was refused or made the kernel drop the device along the way.
  void expect_clean_kernel_log() {
    auto log = guest->run(std::string("dmesg | grep -E '") + testing_support::kDeviceLinePattern + "'");
    EXPECT_EQ(testing_support::unusual_device_lines(log.output), "") << log.output;
    EXPECT_EQ(log.output.find("USB disconnect"), std::string::npos) << log.output;
  }

  ~GuestCallRun() {
    if (run_) {
      run_->signal(SIGTERM);
      run_->wait();
    }
    if (guest) guest->end_import();
  }
  GuestCallRun(const GuestCallRun&) = delete;
  GuestCallRun& operator=(const GuestCallRun&) = delete;

  NorvexMachine m;
  std::string tone;  // the speaker's tone as a WAV file, also at /tmp/tone.wav in the guest
  std::unique_ptr<QemuGuest> guest;

 private:
  bool playback_mode_;
  std::optional<std::string> qemu_;
  std::unique_ptr<testing_support::OpenSslPki> pki_;
  std::unique_ptr<ChildProcess> run_;
  testing_support::TempDir dir_;
};

TEST(GuestCall, TonesCrossBothWaysAndThePhonesAnswerKeyArrivesOnHidraw) {
  GuestCallRun call(true);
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
  auto interrupted = guest.run(std::string("timeout -s INT ") + kInterruptAfter + " aplay -q " + kPcmAsIs + " /dev/zero",
                               kStreamLimit);
  EXPECT_NE(interrupted.code, -1) << interrupted.output;

  // The speaker: aplay opens the stream (the phone is asked to start playing), plays the tone
  // and closes it again (the phone stops and writes what it received).
  EXPECT_TRUE(within_attempts([&](int) { return speaker_tone_arrives(guest, m, phone_path); }));

  // The microphone: arecord opens the stream (the phone starts speaking its tone) and records.
  EXPECT_TRUE(within_attempts(
      [&](int attempt) { return microphone_tone_arrives(guest, m, kPcmAsIs, attempt, kMicrophoneHz, kToneDbfs); }));

  // The key: a reader holds the hidraw node open (so usbhid polls the interrupt endpoint), the
  // guest says the call is in progress, and the phone answers with its key once told so.
  const std::string node = hidraw_node();
  ASSERT_TRUE(guest
                  .run("rm -f /tmp/keys; (timeout 20 sh -c 'exec 3<" + node +
                       "; while :; do dd bs=64 count=1 <&3 2>/dev/null | od -An -tx1 | tr -d \" \\n\"; echo; done' > /tmp/keys 2>&1) "
                       ">/dev/null 2>&1 &")
                  .ok());
  ASSERT_TRUE(guest.put_file("/tmp/in_call.bin", kInCallReport).ok());
  auto written = guest.run(std::string("sleep ") + kReaderSettle + "; dd if=/tmp/in_call.bin of=" + node +
                           " bs=2 count=1 2>&1");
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
  GuestCallRun call(false);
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
    auto played = guest.run(std::string("aplay -q ") + kPcmConverted + " /tmp/tone.wav", kStreamLimit);
    if (!played.ok()) return ::testing::AssertionFailure() << "aplay: " << played.code << " " << played.output;
    if (!monitor.stop()) return ::testing::AssertionFailure() << "parec: " << read_file(wav + ".out");
    return tone_arrived(m, wav, kSpeakerHz);
  })) << read_file(m.log_path());
  EXPECT_TRUE(within_attempts([&](int attempt) {
    return microphone_tone_arrives(guest, m, kPcmConverted, attempt, kMicrophoneHz, testing_support::kServerSineDbfs);
  })) << read_file(m.log_path());

  call.expect_clean_kernel_log();
}

}  // namespace
