/*
 * Sets up and checks a call through the bus driver into a qemu guest. start() prepares the guest
 * image, test certificates and machine settings, makes the speaker tone with sox, and starts the
 * bus-driver run with a TLS phone simulator. It then boots the guest, loads its USB drivers, waits
 * for the driver's readiness, imports the device, waits for the USB device, capture stream and
 * hidraw node, and copies the tone in. The record helpers count media_rx lines in the phone's
 * JSON-lines record, and tone_arrived runs an external checker on a recording.
 */
#include "tests/support/guest_call_run.h"
#include "tests/support/tone_check_command.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/busdriver_run.h"
#include "tests/support/media_call_run.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

constexpr auto kBootLimit = testing_support::kGuestBootLimit;
constexpr auto kReadyLimit = testing_support::kGuestReadyLimit;
constexpr auto kDeviceLimit = testing_support::kGuestDeviceLimit;
constexpr const char* kDevicePresent = "grep -qs 1209 /sys/bus/usb/devices/*/idVendor";
constexpr const char* kCaFile = "install/caCerts/corvZeltoCaCerts.pem";
// Passed as strings straight into the checker's options.
constexpr const char* kFreqTolerance = "5";
constexpr const char* kLevelTolerance = "3";
// The device's stream format in playback mode.
constexpr const char* kToneRate = "16000";
constexpr const char* kToneBits = "16";

// kPhoneLimit bounds last_speaker_recording's polling, which rereads the record every kPollStep.
constexpr auto kPhoneLimit = 30s;
constexpr auto kPollStep = 100ms;
constexpr const char* kRxStarted = "\"event\": \"media_rx_started\"";
constexpr const char* kRxStopped = "\"event\": \"media_rx_stopped\"";

// The lines of `text` that contain `needle` anywhere, kept in order.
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
  // The value runs from just after the key to the next quote: for a line with "file": "a.wav" and
  // name file it gives a.wav. A missing key gives an empty string.
  const std::string key = "\"" + name + "\": \"";
  const auto at = line.find(key);
  if (at == std::string::npos) return {};
  const auto from = at + key.size();
  return line.substr(from, line.find('"', from) - from);
}

}  // namespace

// A count of the record as it is now; callers pass it as `stopped_before` to wait for a later
// stream.
std::size_t stopped_speaker_streams(const std::string& phone_path) {
  return lines_with(read_file(phone_path), kRxStopped).size();
}

// Returns once more streams have stopped than `stopped_before` and starts equal stops, so none is
// open. With stopped_before 1, two starts and two stops give the second stop's file, while three
// starts and two stops keep it waiting. The do-while reads at least once; the result is empty
// after kPhoneLimit.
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

::testing::AssertionResult tone_arrived(const NorvexMachine& m, const std::string& wav, int hz, double dbfs,
                                        const char* min_seconds, GuestGaps gaps) {
  // The report goes in the machine folder, named after the recording's file name.
  const std::string report = m.path(std::filesystem::path(wav).filename().string() + ".tone.txt");
  ChildProcess check(tone_check_command(wav, {.hz = hz,
                                              .dbfs = dbfs,
                                              .freq_tolerance = kFreqTolerance,
                                              .dbfs_tolerance = kLevelTolerance,
                                              .min_seconds = min_seconds,
                                              .gaps_only_reported = gaps == GuestGaps::reported}),
                     {}, report);
  // The checker's exit code decides; its report is printed either way.
  const int rc = check.wait();
  // The run's folder goes with it: the report names the recording by its file name alone.
  std::string shown = read_file(report);
  // Only a report that begins with the full wav path is shortened; the failure message carries the
  // report unchanged.
  if (shown.compare(0, wav.size(), wav) == 0) shown.replace(0, wav.size(), std::filesystem::path(wav).filename());
  std::cout << shown;
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wav << " (exit " << rc << "): " << read_file(report);
}

// Returns the file's bytes, not its path; sox's output goes to sox.out, which start() shows when
// this comes back empty.
std::string tone_wav(const NorvexMachine& m, int hz, const char* seconds) {
  const std::string path = m.path("tone-" + std::to_string(hz) + ".wav");
  ChildProcess sox({"/usr/bin/sox", "-n", "-r", kToneRate, "-b", kToneBits, "-c", "1", "-e", "signed-integer", path,
                    "synth", seconds, "sine", std::to_string(hz), "gain", std::to_string(kGuestToneDbfs)},
                   {}, m.path("sox.out"));
  if (sox.wait() != 0) return {};
  return read_file(path);
}

GuestCallRun::GuestCallRun(bool playback_mode, GuestImageRecipe image)
    : playback_mode_(playback_mode), image_(std::move(image)) {}

bool GuestCallRun::skip(std::string* why) {
  // start() dereferences qemu_, so it relies on skip having found qemu and returned false.
  qemu_ = find_qemu(why);
  if (!qemu_) return true;
  for (const char* tool : {"ffmpeg", "sox", "parec"}) {
    if (!program_on_path(tool)) {
      *why = std::string("needs ") + tool;
      return true;
    }
  }
  return false;
}

::testing::AssertionResult GuestCallRun::start(const std::string& phone_options, const char* tone_seconds) {
  std::string why;
  auto image = prepare_guest_image(image_, &why);
  if (!image) return ::testing::AssertionFailure() << why;
  std::filesystem::create_directories(m.path("pki"));
  std::filesystem::create_directories(std::filesystem::path(m.path(kCaFile)).parent_path());
  pki_ = std::make_unique<OpenSslPki>(m.path("pki"));
  if (!pki_->ok()) return ::testing::AssertionFailure() << "no test certificates";
  std::filesystem::copy_file(pki_->trusted_ca(), m.path(kCaFile));
  // The audio mode chosen at construction goes in as 0 or 1, together with the install path and
  // the USB/IP export setting.
  m.machine_settings(std::string("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:0000000") +
                     (playback_mode_ ? "1" : "0") + "\n\"Path\"=\"" + m.path("install/") + "\"\n" +
                     kUsbipExportSetting);
  tone = tone_wav(m, kGuestSpeakerHz, tone_seconds);
  if (tone.empty()) return ::testing::AssertionFailure() << read_file(m.path("sox.out"));
  // The phone listens with TLS on its own address using the good certificate, whose CA was copied
  // to kCaFile above; `phone_options` comes last.
  run_ =
      start_busdriver_run(m, "--transport tls --cert \"" + pki_->good.cert + "\" --key \"" + pki_->good.key +
                                 "\" --listen " + kGuestCallPhone + " --announce --announce-from " + kGuestCallPhone +
                                 " --announce-interval 0.2 --passcode-check none --keepalive-interval 1 "
                                 "--status Paired " +
                                 phone_options);
  const std::string driver_log = m.path(kBusDriverOutput);

  guest = std::make_unique<QemuGuest>(*qemu_, *image, dir_.path());
  // Each step below waits on the one before, so a failure carries the logs of the first piece that
  // did not appear.
  if (!guest->boot(kBootLimit, &why)) return ::testing::AssertionFailure() << why;
  auto loaded = guest->load_usb_drivers();
  if (!loaded.ok()) return ::testing::AssertionFailure() << loaded.output;
  if (!wait_for_text(driver_log, "ready for export", kReadyLimit)) {
    return ::testing::AssertionFailure() << read_file(driver_log) << read_file(m.output_path())
                                         << read_file(m.log_path());
  }
  auto imported = guest->import_device(kGuestCallBusId, kGuestCallUsbipPort);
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
  // Placed at kGuestToneFile for the test to play into the speaker.
  auto put = guest->put_file(kGuestToneFile, tone);
  if (!put.ok()) return ::testing::AssertionFailure() << put.output;
  return ::testing::AssertionSuccess();
}

void GuestCallRun::expect_clean_kernel_log() {
  // Keeps only the kernel's device lines; a line unusual_device_lines keeps or a USB disconnect
  // fails the expectation.
  auto log = guest->run(std::string("dmesg | grep -E '") + kDeviceLinePattern + "'");
  EXPECT_EQ(unusual_device_lines(log.output), "") << log.output;
  EXPECT_EQ(log.output.find("USB disconnect"), std::string::npos) << log.output;
}

void GuestCallRun::stop_norvex() {
  // stopping_ keeps the run from being signalled twice; it is set even with no run, and the
  // destructor then only waits.
  if (run_ && !stopping_) run_->signal(SIGTERM);
  stopping_ = true;
}

GuestCallRun::~GuestCallRun() {
  if (run_) {
    if (!stopping_) run_->signal(SIGTERM);
    // Waits even after stop_norvex signalled, so the processes are gone before the guest's import
    // ends.
    run_->wait();
  }
  if (guest) guest->end_import();
}

}  // namespace testing_support
