#pragma once
// A call through the emulated speakerphone with Debian's own kernel as the PC: the phone simulator
// (TLS on its own loopback address, with a certificate norvex trusts), the bus driver and norvex
// in one of the two audio modes, and the guest under qemu booted with the device imported from
// the bus driver and its sound card and hidraw node made. Used by the kernel tests and by the
// bus driver's benchmark.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/norvex_machine.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/process.h"
#include "tests/support/qemu_guest.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// The phone has an address of its own, since it and the PC use the same media port; over TLS
// Norvex connects to that address itself.
inline constexpr const char* kGuestCallPhone = "127.0.0.2";
inline constexpr std::uint16_t kGuestCallUsbipPort = 3240;
inline constexpr const char* kGuestCallBusId = "1-1";
// The tones: what the guest plays into the speaker, what the phone speaks into its microphone.
inline constexpr int kGuestSpeakerHz = 440;
inline constexpr int kGuestMicrophoneHz = 1000;
inline constexpr int kGuestToneDbfs = -12;
// The speaker's tone as the test plays it: /tmp/tone.wav in the guest.
inline constexpr const char* kGuestToneFile = "/tmp/tone.wav";

// Whether a gap inside a tone fails its check or is only reported. Both streams are whole when the
// guest keeps up with them; a measurement that loads the guest itself (a program it starts during
// the call) may report the gaps its own load causes, and a re-routed speaker tone the PC's sound
// server's own.
enum class GuestGaps { fail, reported };

// Runs tools/phone-sim/tone_check.py on `wav` (a tone of `hz` at `dbfs`, within the tests'
// tolerances, at least `min_seconds` long); its report goes with a failure and to standard output.
::testing::AssertionResult tone_arrived(const NorvexMachine& m, const std::string& wav, int hz,
                                        double dbfs = kGuestToneDbfs, const char* min_seconds = "1",
                                        GuestGaps gaps = GuestGaps::fail);

// A WAV file of the device's format (16 kHz mono 16-bit) holding a sine of `hz` at the tests'
// level for `seconds`, made by sox; empty when sox failed.
std::string tone_wav(const NorvexMachine& m, int hz, const char* seconds);

// The phone simulator's record (kBusDriverPhoneRecord) holds one recording per speaker stream
// (PBstart to PBstop), the kernel's own stream probing included: the number of streams that
// stopped so far, and the file of the last one once a stream stopped after `stopped_before` and
// none is open (waits up to 10 s; empty when none came).
std::size_t stopped_speaker_streams(const std::string& phone_path);
std::string last_speaker_recording(const std::string& phone_path, std::size_t stopped_before);

class GuestCallRun {
 public:
  GuestCallRun(bool playback_mode, GuestImageRecipe image);
  ~GuestCallRun();  // norvex and its peers end first, then the import
  GuestCallRun(const GuestCallRun&) = delete;
  GuestCallRun& operator=(const GuestCallRun&) = delete;

  // Skips (true) where qemu or a tool the call needs cannot run.
  bool skip(std::string* why);

  // `phone_options`: the phone simulator's options beyond its transport and announcements;
  // `tone_seconds`: the length of the speaker's tone.
  ::testing::AssertionResult start(const std::string& phone_options, const char* tone_seconds = "2");

  // No URB was refused or made the kernel drop the device along the way.
  void expect_clean_kernel_log();

  // Ends the session as a user stopping Norvex would (norvex first, then its peers), without
  // waiting for it; the destructor waits.
  void stop_norvex();

  NorvexMachine m;
  std::string tone;  // the speaker's tone as a WAV file, also at kGuestToneFile in the guest
  std::unique_ptr<QemuGuest> guest;

 private:
  bool playback_mode_;
  GuestImageRecipe image_;
  std::optional<std::string> qemu_;
  std::unique_ptr<OpenSslPki> pki_;
  std::unique_ptr<ChildProcess> run_;
  bool stopping_ = false;
  TempDir dir_;
};

}  // namespace testing_support
