// The emulated speakerphone in Debian's own kernel: norvex plugs it into the bus driver on the
// host during a pairing session with the phone simulator, and the guest under qemu imports it
// from the bus driver's USB/IP server (through the harness's relay) and drives it with its own
// snd-usb-audio and usbhid.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "tests/support/busdriver_run.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/qemu_guest.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::QemuGuest;
using testing_support::read_file;

constexpr auto kBootLimit = testing_support::kGuestBootLimit;
constexpr auto kReadyLimit = testing_support::kGuestReadyLimit;
constexpr auto kDeviceLimit = testing_support::kGuestDeviceLimit;
constexpr auto kStreamLimit = testing_support::kGuestDeviceLimit;
constexpr std::uint16_t kUsbipPort = 3240;
constexpr const char* kBusId = "1-1";
constexpr const char* kDevicePresent = "grep -qs 1209 /sys/bus/usb/devices/*/idVendor";
constexpr const char* kDeviceDir = "$(dirname $(grep -l 1209 /sys/bus/usb/devices/*/idVendor))";
// One second of the device's stream format (16 kHz mono 16-bit) is 32000 bytes.
constexpr const char* kPcm = "-D hw:0,0 -f S16_LE -r 16000 -c 1 -t raw";
constexpr const char* kOneSecond = "32000";

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(DeviceInGuest, TheGuestKernelEnumeratesStreamsAndLosesTheSpeakerphone) {
  std::string why;
  auto qemu = testing_support::find_qemu(&why);
  if (!qemu) GTEST_SKIP() << "qemu cannot run here: " << why;
  auto image =
      testing_support::prepare_guest_image({ZELTO_QEMU_IMAGE_BUILDER, ZELTO_GUEST_AGENT, ZELTO_QEMU_CACHE}, &why);
  ASSERT_TRUE(image) << why;

  testing_support::NorvexMachine m;
  m.machine_settings(std::string("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000001\n") +
                     testing_support::kUsbipExportSetting);
  auto run = testing_support::start_busdriver_run(m, testing_support::kPairedSimOptions);
  const std::string driver_log = m.path(testing_support::kBusDriverOutput);

  testing_support::TempDir dir;
  QemuGuest guest(*qemu, *image, dir.path());
  ASSERT_TRUE(guest.boot(kBootLimit, &why)) << why;
  std::cout << "guest booted in " << guest.boot_time().count() << " ms\n";
  auto loaded = guest.load_usb_drivers();
  ASSERT_TRUE(loaded.ok()) << loaded.output;
  ASSERT_TRUE(testing_support::wait_for_text(driver_log, "ready for export", kReadyLimit))
      << read_file(driver_log) << read_file(m.output_path()) << read_file(m.log_path());

  auto started = std::chrono::steady_clock::now();
  auto imported = guest.import_device(kBusId, kUsbipPort);
  ASSERT_TRUE(imported.ok()) << imported.output << read_file(driver_log);
  EXPECT_NE(imported.output.find("vendor=1209 product=4055"), std::string::npos) << imported.output;
  auto seen = guest.wait_until(kDevicePresent, kDeviceLimit);
  ASSERT_TRUE(seen.ok()) << guest.run("dmesg | tail -30").output << read_file(driver_log);
  std::cout << "device enumerated " << elapsed_ms(started) << " ms after the import request\n";

  // The device as the kernel read it.
  struct Attribute {
    const char* file;
    const char* value;
  };
  const Attribute attributes[] = {
      {"idVendor", "1209"}, {"idProduct", "4055"},        {"bcdDevice", "0141"},
      {"speed", "12"},      {"bConfigurationValue", "1"}, {"bNumInterfaces", " 4"},
  };
  for (const auto& a : attributes) {
    auto value = guest.run(std::string("cat ") + kDeviceDir + "/" + a.file);
    EXPECT_EQ(value.output, std::string(a.value) + "\n") << a.file;
  }

  // snd-usb-audio made a card whose streams carry the device's format and rate, and hid-generic
  // a hidraw node for its HID interface.
  auto streams = guest.wait_until("grep -qs Capture /proc/asound/card0/stream0", kDeviceLimit);
  ASSERT_TRUE(streams.ok()) << guest.run("cat /proc/asound/cards; dmesg | tail -20").output;
  auto stream = guest.run("cat /proc/asound/card0/stream0").output;
  for (const char* expected : {"Playback:", "Capture:", "Format: S16_LE", "Channels: 1", "Rates: 16000"}) {
    EXPECT_NE(stream.find(expected), std::string::npos) << expected << " in\n" << stream;
  }
  auto hid = guest.wait_until("ls /sys/class/hidraw/hidraw* >/dev/null 2>&1", kDeviceLimit);
  ASSERT_TRUE(hid.ok());
  EXPECT_EQ(guest.run("basename $(readlink /sys/class/hidraw/hidraw*/device/driver)").output, "hid-generic\n");

  // Playing and recording a second each completes; an interrupted playback (its URBs unlinked)
  // leaves the device playing on the next run.
  auto t = std::chrono::steady_clock::now();
  auto played = guest.run(std::string("head -c ") + kOneSecond + " /dev/urandom | aplay -q " + kPcm, kStreamLimit);
  EXPECT_TRUE(played.ok()) << played.output;
  std::cout << "aplay of 1 s took " << elapsed_ms(t) << " ms\n";
  t = std::chrono::steady_clock::now();
  auto recorded = guest.run(std::string("arecord -q -d 1 ") + kPcm + " | wc -c", kStreamLimit);
  EXPECT_EQ(recorded.output, std::string(kOneSecond) + "\n");
  std::cout << "arecord of 1 s took " << elapsed_ms(t) << " ms\n";
  auto interrupted = guest.run(std::string("timeout -s INT 1 aplay -q ") + kPcm + " /dev/zero", kStreamLimit);
  EXPECT_NE(interrupted.code, -1) << interrupted.output;
  // The device's 10 ms pacing alone sets the speed: a second of zeros (which, unlike the random
  // tone above, does not wait for the guest's random numbers to be ready) plays in about a second,
  // aplay's start under emulation included.
  constexpr long long kOneSecondPlayedWithinMs = 1800;
  t = std::chrono::steady_clock::now();
  auto again = guest.run(std::string("head -c ") + kOneSecond + " /dev/zero | aplay -q " + kPcm, kStreamLimit);
  EXPECT_TRUE(again.ok()) << again.output;
  const long long again_ms = elapsed_ms(t);
  std::cout << "aplay of 1 s of zeros took " << again_ms << " ms\n";
  EXPECT_LT(again_ms, kOneSecondPlayedWithinMs);

  auto log = guest.run(std::string("dmesg | grep -E '") + testing_support::kDeviceLinePattern + "'");
  EXPECT_EQ(testing_support::unusual_device_lines(log.output), "") << log.output;
  EXPECT_EQ(log.output.find("USB disconnect"), std::string::npos) << log.output;

  // The session's end unplugs the device, and it leaves the guest.
  run->signal(SIGTERM);
  run->wait();
  auto gone = guest.wait_until(std::string("! ") + kDevicePresent, kDeviceLimit);
  EXPECT_TRUE(gone.ok()) << guest.run("dmesg | tail -20").output << read_file(driver_log);
  guest.end_import();
}

}  // namespace
