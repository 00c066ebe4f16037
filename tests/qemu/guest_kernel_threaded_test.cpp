// Debian's own kernel under qemu as the USB host: the guest image boots, its USB host stack
// loads, and a device exported by a USB/IP server on the host's loopback is imported into the
// guest's vhci-hcd and enumerated by the real kernel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/qemu/fake_usbip_server.h"
#include "tests/support/qemu_guest.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::GuestImage;
using testing_support::QemuGuest;

constexpr auto kBootLimit = testing_support::kGuestBootLimit;
constexpr auto kEnumerationLimit = testing_support::kGuestDeviceLimit;
// usbhid ignores input for 50 ms after a hidraw node is opened; twice that, with room for the
// emulated guest's slowness.
constexpr auto kHidOpenSettle = 150ms;
constexpr auto kPollStep = 20ms;

template <typename Condition>
bool wait_on_host(Condition condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

std::string hex_byte(std::uint8_t b) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

const qemu_tests::FakeDeviceIds kFakeDevice{0x1209, 0x0001, "Zelto Test", "Fake USBIP Device", "ZT0001", "1-1"};

class GuestKernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qemu_ = testing_support::find_qemu(&skip_reason_);
    if (!qemu_) return;
    auto started = std::chrono::steady_clock::now();
    image_ = testing_support::prepare_guest_image({ZELTO_QEMU_IMAGE_BUILDER, ZELTO_GUEST_AGENT, ZELTO_QEMU_CACHE},
                                                  &image_error_);
    std::cout
        << "guest image ready in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
        << " ms\n";
  }

  void SetUp() override {
    if (!qemu_) GTEST_SKIP() << "qemu cannot run here: " << skip_reason_;
    ASSERT_TRUE(image_) << image_error_;
  }

  // Boots a guest and prints how long it took.
  std::unique_ptr<QemuGuest> boot() {
    auto guest = std::make_unique<QemuGuest>(*qemu_, *image_, dir_.path());
    std::string why;
    bool booted = guest->boot(kBootLimit, &why);
    EXPECT_TRUE(booted) << why;
    if (!booted) return nullptr;
    std::cout << "guest booted to the agent's hello in " << guest->boot_time().count() << " ms\n";
    return guest;
  }

  static inline std::optional<std::string> qemu_;
  static inline std::optional<GuestImage> image_;
  static inline std::string skip_reason_;
  static inline std::string image_error_;
  testing_support::TempDir dir_;
};

TEST_F(GuestKernel, BootsWithTheUsbHostStackAndNoNetwork) {
  auto guest = boot();
  ASSERT_TRUE(guest);

  auto version = guest->run("cat /proc/version");
  ASSERT_TRUE(version.ok()) << version.output;
  EXPECT_NE(version.output.find("Linux version 6."), std::string::npos) << version.output;

  // No network device but loopback: the guest can reach nothing outside.
  auto nets = guest->run("ls /sys/class/net");
  EXPECT_EQ(nets.output, "lo\n");

  struct Load {
    const char* command;
    const char* check;  // a shell test that holds once the driver is in
  };
  const Load loads[] = {
      {"modprobe vhci-hcd", "test -w /sys/devices/platform/vhci_hcd.0/attach"},
      {"modprobe snd-usb-audio", "grep -q '^snd_usb_audio ' /proc/modules"},
      {"modprobe usbhid", "grep -q '^usbhid ' /proc/modules"},
      {"modprobe hid-generic", "grep -q '^hid_generic ' /proc/modules"},
  };
  for (const auto& load : loads) {
    auto loaded = guest->run(load.command);
    EXPECT_TRUE(loaded.ok()) << load.command << ": " << loaded.output;
    auto check = guest->run(load.check);
    EXPECT_TRUE(check.ok()) << load.check;
  }
  // The ALSA programs find their libraries and configuration.
  for (const char* program : {"aplay --version", "arecord --version", "aplay -L"}) {
    auto ran = guest->run(program);
    EXPECT_TRUE(ran.ok()) << program << ": " << ran.output;
  }
  // Files of any bytes reach the guest intact (tones for aplay, for example).
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>((i * 7 + i / 256) & 0xff);
  auto put = guest->put_file("/tmp/put.bin", content);
  ASSERT_TRUE(put.ok()) << put.output;
  EXPECT_EQ(guest->run("cat /tmp/put.bin").output, content);
  EXPECT_TRUE(guest->run("echo still answering").ok());

  // A command that outlives its limit is killed and reported as such.
  auto slow = guest->run("sleep 30", 300ms);
  EXPECT_EQ(slow.code, 124);

  EXPECT_TRUE(guest->power_off());
}

TEST_F(GuestKernel, EnumeratesADeviceImportedFromAUsbipServer) {
  qemu_tests::FakeUsbipServer server(kFakeDevice);
  auto guest = boot();
  ASSERT_TRUE(guest);
  auto loaded = guest->load_usb_drivers();
  ASSERT_TRUE(loaded.ok()) << loaded.output;

  const std::string device_dir = "$(dirname $(grep -l 1209 /sys/bus/usb/devices/*/idVendor))";
  const std::string present = "grep -qs 1209 /sys/bus/usb/devices/*/idVendor";

  // Twice: the second import runs over the same guest port after the first one ended.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("import " + std::to_string(round));
    auto started = std::chrono::steady_clock::now();
    auto imported = guest->import_device(kFakeDevice.busid, server.port());
    ASSERT_TRUE(imported.ok()) << imported.output << "\nconsole:\n" << guest->console_log();
    EXPECT_NE(imported.output.find("vendor=1209 product=0001"), std::string::npos) << imported.output;

    auto appeared = guest->wait_until(present, kEnumerationLimit);
    ASSERT_TRUE(appeared.ok()) << guest->run("dmesg | tail -40").output;
    std::cout
        << "device enumerated in the guest "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
        << " ms after the import request\n";

    struct Attribute {
      const char* file;
      const char* value;
    };
    const Attribute attributes[] = {
        {"idVendor", "1209"},           {"idProduct", "0001"},
        {"manufacturer", "Zelto Test"}, {"product", "Fake USBIP Device"},
        {"serial", "ZT0001"},           {"bConfigurationValue", "1"},
        {"bNumInterfaces", " 1"},       {"speed", "12"},
    };
    for (const auto& a : attributes) {
      auto value = guest->run("cat " + device_dir + "/" + a.file);
      EXPECT_EQ(value.output, std::string(a.value) + "\n") << a.file;
    }
    EXPECT_GE(server.set_configurations(), round);

    // The kernel found nothing wrong with what it read: each of its lines about the device is
    // one of enumeration's ordinary ones.
    auto log = guest->run(std::string("dmesg -c | grep -E '") + testing_support::kDeviceLinePattern + "'");
    std::cout << "kernel log of the device:\n" << log.output;
    EXPECT_EQ(testing_support::unusual_device_lines(log.output), "");

    // usbhid binds, hid-generic gives the report a hidraw node, and input reports the server
    // sends arrive there; closing the node unlinks the interrupt request the server holds, and
    // the next reader still gets reports.
    auto hidraw = guest->wait_until("ls /sys/class/hidraw/hidraw* >/dev/null 2>&1", kEnumerationLimit);
    ASSERT_TRUE(hidraw.ok()) << guest->run("dmesg | tail -20").output;
    auto driver = guest->run("basename $(readlink /sys/class/hidraw/hidraw*/device/driver)");
    EXPECT_EQ(driver.output, "hid-generic\n");
    for (std::uint8_t report = 1; report <= 2; ++report) {
      SCOPED_TRACE("report " + std::to_string(report));
      ASSERT_TRUE(guest
                      ->run("rm -f /tmp/report; (head -c 8 /dev/$(ls /sys/class/hidraw | head -n1) | od -An -tx1 | tr "
                            "-d ' \\n' > /tmp/report.part; mv /tmp/report.part /tmp/report) >/dev/null 2>&1 &")
                      .ok());
      // usbhid drops what comes in the first moments after the node is opened: the report goes
      // out once the reader's request has reached the server and that moment has passed.
      ASSERT_TRUE(wait_on_host([&] { return server.held_requests() > 0; }, kEnumerationLimit));
      std::this_thread::sleep_for(kHidOpenSettle);
      auto value = static_cast<std::uint8_t>(round * 16 + report);
      server.queue_report(std::vector<std::uint8_t>(8, value));
      ASSERT_TRUE(guest->wait_until("test -f /tmp/report", 10s).ok());
      std::string want;
      for (int i = 0; i < 8; ++i) want += hex_byte(value);
      EXPECT_EQ(guest->run("cat /tmp/report").output, want);
    }
    EXPECT_GE(server.unlinks_of_pending(), 2 * round - 1);

    // The server going away removes the device from the guest and frees the vhci port.
    server.disconnect();
    auto gone = guest->wait_until("! " + present, kEnumerationLimit);
    EXPECT_TRUE(gone.ok()) << guest->run("dmesg | tail -20").output;
    guest->end_import();
  }
  EXPECT_EQ(server.imports(), 2);

  // An import of a bus id the server does not export is refused, and the guest says so.
  auto refused = guest->import_device("9-9", server.port());
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.output.find("import refused"), std::string::npos) << refused.output;
  guest->end_import();

  EXPECT_TRUE(guest->power_off());
}

// The host's own usbip tool reads the server's device list (the same description the guest's
// import gets).
TEST(FakeUsbipServer, ListsItsDeviceToTheHostsUsbipTool) {
  if (std::system("command -v usbip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the usbip tool is not installed (scripts/install-deps.sh installs it)";
  }
  qemu_tests::FakeUsbipServer server(kFakeDevice);
  std::string command = "usbip --tcp-port " + std::to_string(server.port()) + " list -r 127.0.0.1 2>&1";
  std::string output;
  FILE* tool = ::popen(command.c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, tool)) output += buf;
  EXPECT_EQ(::pclose(tool), 0) << output;
  EXPECT_NE(output.find("1-1: "), std::string::npos) << output;
  EXPECT_NE(output.find("(1209:0001)"), std::string::npos) << output;
  EXPECT_NE(output.find("(03/00/00)"), std::string::npos) << output;
  EXPECT_EQ(server.imports(), 0);
}

}  // namespace
