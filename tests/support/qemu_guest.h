#pragma once
// Debian's own Linux kernel as a peer of the tests: boots it under qemu-system-x86_64 (software
// emulation, no network device) with the initramfs that tests/qemu/build-image.sh builds, and
// talks to the agent in the guest over virtio-serial ports on Unix sockets.
//
// The guest reaches a USB/IP server on the host only through the harness: import_device()
// connects the server's loopback port and relays it to the guest's data port, where the agent
// speaks the import handshake and hands the stream to the kernel's vhci-hcd.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

class ChildProcess;

struct GuestImage {
  std::string kernel;
  std::string initramfs;
};

struct GuestImageRecipe {
  std::string builder;    // tests/qemu/build-image.sh
  std::string agent;      // the static guest agent
  std::string cache_dir;  // where images and downloaded packages are kept
};

// The full path of qemu-system-x86_64, or nullopt with the reason where qemu cannot run here.
std::optional<std::string> find_qemu(std::string* why);

// Finds the image in the cache or builds it (the first build downloads Debian's packages).
std::optional<GuestImage> prepare_guest_image(const GuestImageRecipe& recipe, std::string* why);

struct GuestResult {
  int code = -1;  // the command's exit code; -1 when the guest did not answer
  std::string output;
  bool ok() const { return code == 0; }
};

// An extended regular expression for the kernel's lines about USB devices (not root hubs).
inline constexpr const char* kDeviceLinePattern = "usb [0-9]+-[0-9.]+:";
// The lines of `log` (the kernel's lines about a USB device) that are not among those of an
// enumeration without fault, a disconnect included; empty when there are none.
std::string unusual_device_lines(const std::string& log);

// How long the harness waits for what an emulated guest does. On a quiet two-core machine a boot
// takes about fifteen seconds and an enumeration a few; with every core busy, several times that.
// They only bound a failure: a test goes on as soon as the guest is there.
inline constexpr std::chrono::seconds kGuestBootLimit{240};
inline constexpr std::chrono::seconds kGuestDeviceLimit{90};
inline constexpr std::chrono::seconds kGuestReadyLimit{120};

// What the host's scheduler gave the guest's busiest qemu thread (its emulated processor) so far:
// the time it ran and the time it was ready to run but waited for a CPU (the kernel's schedstat).
struct GuestProcessor {
  std::chrono::nanoseconds ran{0};
  std::chrono::nanoseconds waited{0};
};

// Watches the guest's processor while it lives (samples every few milliseconds, on a thread of its
// own in the real-time class where the test may): the shares of its time the processor ran and
// waited, and the longest it waited for a CPU within any tenth of a second, which is what ends an
// ALSA stream in the guest whatever the device does.
class GuestProcessorWatch {
 public:
  explicit GuestProcessorWatch(std::function<GuestProcessor()> read);
  ~GuestProcessorWatch();
  GuestProcessorWatch(const GuestProcessorWatch&) = delete;
  GuestProcessorWatch& operator=(const GuestProcessorWatch&) = delete;
  struct Figures {
    double ran = 0;  // shares of the watched time
    double waited = 0;
    std::chrono::milliseconds longest_wait{0};      // waited within one window
    std::chrono::milliseconds longest_wait_end{0};  // when that window ended, from the watch's start
  };
  Figures stop();

 private:
  std::function<GuestProcessor()> read_;
  std::chrono::steady_clock::time_point started_;
  GuestProcessor first_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> longest_wait_ns_{0};
  std::atomic<long long> longest_wait_end_ns_{0};
  std::thread thread_;
};

class QemuGuest {
 public:
  QemuGuest(std::string qemu, GuestImage image, std::string work_dir);
  ~QemuGuest();  // ends the relay and the virtual machine
  QemuGuest(const QemuGuest&) = delete;
  QemuGuest& operator=(const QemuGuest&) = delete;

  // Starts the virtual machine and waits for the agent's hello.
  bool boot(std::chrono::milliseconds limit, std::string* why);
  // From starting qemu to the agent's hello.
  std::chrono::milliseconds boot_time() const { return boot_time_; }

  // Runs a shell command (one line) in the guest; the agent kills it when `limit` passes.
  GuestResult run(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Writes `content` (any bytes) to the file `path` in the guest.
  GuestResult put_file(const std::string& path, const std::string& content);
  // Polls in the guest (every tenth of a second, at most `limit`) until the shell test
  // `condition` holds; code 0 when it did.
  GuestResult wait_until(const std::string& condition, std::chrono::seconds limit);
  // Loads the guest's USB host stack: vhci-hcd, snd-usb-audio, usbhid and hid-generic.
  GuestResult load_usb_drivers();

  // Imports `busid` from the USB/IP server on 127.0.0.1:`port` into the guest's vhci-hcd. The
  // relay runs until the server or the guest closes the connection, or end_import().
  GuestResult import_device(const std::string& busid, std::uint16_t port);
  void end_import();

  // Asks the guest to power off and waits for qemu to end; kills it when that fails.
  bool power_off(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::string console_log() const;  // the kernel's console
  // The process id of qemu, or -1 when it is not running.
  int pid() const;

  // The emulated processor's times so far; zero when the host does not keep them.
  GuestProcessor processor() const;

 private:
  bool send_line(const std::string& line);
  // Reads what the control port has (at least one byte) into pending_.
  bool read_more(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_bytes(std::size_t size, std::chrono::steady_clock::time_point deadline);
  GuestResult request(const std::string& line, std::chrono::milliseconds limit);
  // The agent's answer to `line` (named in errors).
  GuestResult read_answer(const std::string& line, std::chrono::milliseconds limit);

  std::string qemu_;
  GuestImage image_;
  std::string work_dir_;
  std::unique_ptr<ChildProcess> vm_;
  int control_fd_ = -1;
  std::string pending_;  // bytes read from the control port but not yet used
  std::chrono::milliseconds boot_time_{0};
  unsigned imports_ = 0;
  // The relay of the current import owns both sockets; stop_fd_ wakes it to end.
  std::thread relay_;
  int relay_stop_fd_ = -1;
};

}  // namespace testing_support
