// The bus driver with Debian's own kernel as the PC, measured: the guest under qemu imports the
// speakerphone from zelto-vbusd, and
// - a control request's round trip (GET_DESCRIPTOR through usbfs in the guest: the guest's
//   kernel, vhci-hcd, the USB/IP stream, the bus driver, norvex's soft device and back), with the
//   streams idle and during the call, beside the same request from a USB/IP importer on the host
//   (no guest kernel on the way);
// - the CPU time of zelto-vbusd, norvex and the emulated guest per minute of a call in playback
//   mode: the guest plays a 440 Hz tone into the device's speaker and records the device's
//   microphone for the whole call, the phone simulator records its speaker and sends a 1 kHz
//   tone; both tones are checked at the end.
//
// Usage (as root: it makes a network namespace of its own, like the kernel tests):
//   tests/support/in_netns.sh build/bin/guest_call_bench [--seconds N] [--requests N]
//   (defaults 60 s, 2000 requests)
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/busdriver_run.h"
#include "tests/support/busdriver_usbip_client.h"
#include "tests/support/guest_call_run.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;

constexpr const char* kRttProgram = "/tmp/guest_control_rtt";
constexpr const char* kVendor = "1209";
constexpr const char* kPcm = "-D hw:0,0 -f S16_LE -r 16000 -c 1";
constexpr int kMediaPort = 5004;
constexpr const char* kSpeakerRecord = "speaker.wav";
// The request timed on both sides: GET_DESCRIPTOR of the device descriptor.
constexpr uint8_t kStandardDeviceIn = 0x80;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint16_t kDeviceDescriptorValue = 0x0100;
constexpr uint16_t kDeviceDescriptorLength = 18;
// The round trip during the call starts once the streams run.
constexpr int kStreamsSettleSeconds = 2;
constexpr auto kReimportLimit = 10s;
constexpr int kUtimeField = 14;  // /proc/<pid>/stat, in clock ticks
constexpr int kStimeField = 15;

// The process id the run wrote into `file` of its folder, if any.
std::optional<pid_t> pid_from(const testing_support::NorvexMachine& m, const char* file) {
  const std::string text = read_file(m.path(file));
  if (text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// User plus system CPU time of a process, in seconds; none once the process has gone.
std::optional<double> cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto after_comm = stat.rfind(')');
  if (after_comm == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(after_comm + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the command name start at the third.
  for (int i = 3; fields >> field; ++i) {
    if (i == kUtimeField) utime = std::stoll(field);
    if (i == kStimeField) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A process this run started, by its id, and its CPU time when the call began.
struct Sampled {
  std::string name;
  pid_t pid;
  std::optional<double> start;
};

void print_round_trips(const char* what, const std::string& line) {
  std::printf("  %-44s %s (us)\n", what, line.c_str());
}

// The same request from a USB/IP importer on the host: only the bus driver and norvex on the way.
std::string host_round_trips(int requests) {
  testing_support::UsbipClient client;
  const auto until = std::chrono::steady_clock::now() + kReimportLimit;
  bool imported = false;
  while (!imported && std::chrono::steady_clock::now() < until) {
    client.close();
    if (client.connect("127.0.0.1", testing_support::kGuestCallUsbipPort)) {
      auto status = client.import(testing_support::kGuestCallBusId);
      imported = status && *status == 0;
    }
    if (!imported) std::this_thread::sleep_for(200ms);
  }
  if (!imported) return "the bus driver did not take the host's import";
  std::vector<long long> us;
  for (int i = 0; i < requests; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = client.control(kStandardDeviceIn, kGetDescriptor, kDeviceDescriptorValue, 0, kDeviceDescriptorLength);
    const auto t1 = std::chrono::steady_clock::now();
    if (!reply || reply->status != 0 || reply->data.size() != kDeviceDescriptorLength) return "a request failed";
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  const auto n = us.size();
  std::ostringstream out;
  out << "n=" << n << " min=" << us[0] << " p50=" << us[n / 2] << " p90=" << us[n * 9 / 10]
      << " p99=" << us[n * 99 / 100] << " max=" << us[n - 1];
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int requests = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (option == "--requests") {
      requests = std::atoi(argv[i + 1]);
    } else {
      std::cerr << "usage: guest_call_bench [--seconds N] [--requests N]\n";
      return 2;
    }
  }
  if (seconds < kStreamsSettleSeconds + 1 || requests < 1) {
    std::cerr << "guest_call_bench: at least " << kStreamsSettleSeconds + 1 << " s and one request\n";
    return 2;
  }

  testing_support::GuestCallRun call(true, {ZELTO_QEMU_IMAGE_BUILDER, ZELTO_GUEST_AGENT, ZELTO_QEMU_CACHE});
  std::string why;
  if (call.skip(&why)) {
    std::cerr << "guest_call_bench: cannot run here: " << why << "\n";
    return 2;
  }
  const std::string tone_seconds = std::to_string(seconds);
  auto started = call.start("--media-port " + std::to_string(kMediaPort) + " --media-record \"$W/" + kSpeakerRecord +
                                "\" --media-send tone:" + std::to_string(testing_support::kGuestMicrophoneHz) + ":" +
                                std::to_string(testing_support::kGuestToneDbfs),
                            tone_seconds.c_str());
  if (!started) {
    std::cerr << "guest_call_bench: " << started.message() << "\n";
    return 1;
  }
  testing_support::QemuGuest& guest = *call.guest;
  testing_support::NorvexMachine& m = call.m;
  std::printf("guest booted in %lld ms\n", static_cast<long long>(guest.boot_time().count()));

  std::printf("== what the guest's kernel made of the device\n");
  std::fputs(
      guest
          .run("d=$(dirname $(grep -l 1209 /sys/bus/usb/devices/*/idVendor)); "
               "echo \"  $(cat $d/idVendor):$(cat $d/idProduct) release $(cat $d/bcdDevice), $(cat $d/speed) Mbit/s, "
               "$(cat $d/bNumInterfaces) interfaces\"; "
               "sed 's/^/  /' /proc/asound/cards; "
               "grep -E 'Playback|Capture|Format|Rates' /proc/asound/card0/stream0 | sed 's/^ */    /'; "
               "echo \"  hidraw: $(ls /sys/class/hidraw)\"")
          .output.c_str(),
      stdout);

  if (!guest.put_file(kRttProgram, read_file(ZELTO_GUEST_RTT)).ok() ||
      !guest.run(std::string("chmod +x ") + kRttProgram).ok()) {
    std::cerr << "guest_call_bench: cannot place the timing program in the guest\n";
    return 1;
  }
  const std::string rtt = std::string(kRttProgram) + " " + std::to_string(requests) + " " + kVendor;
  std::printf("== control request round trip, GET_DESCRIPTOR(device)\n");
  auto idle = guest.run(rtt, std::chrono::seconds(60 + requests / 10));
  if (!idle.ok()) {
    std::cerr << "guest_call_bench: " << idle.output;
    return 1;
  }
  if (!idle.output.empty() && idle.output.back() == '\n') idle.output.pop_back();
  print_round_trips("guest usbfs, streams idle:", idle.output);

  // The call: both streams for `seconds`, the round trip timed again while they run.
  // Only the processes this run started count: others of the same name may run on the machine.
  std::vector<Sampled> sampled;
  const std::pair<const char*, std::optional<pid_t>> started_here[] = {
      {"zelto-vbusd", pid_from(m, testing_support::kBusDriverPidFile)},
      {"norvex", pid_from(m, testing_support::kNorvexPidFile)},
      {"qemu", guest.pid() > 0 ? std::optional<pid_t>(guest.pid()) : std::nullopt}};
  for (const auto& [name, pid] : started_here) {
    if (pid) sampled.push_back({name, *pid, cpu_seconds(*pid)});
    else std::printf("  (no process id of %s)\n", name);
  }
  const std::string phone_path = m.path(testing_support::kBusDriverPhoneRecord);
  const std::size_t stopped_before = testing_support::stopped_speaker_streams(phone_path);
  const auto call_start = std::chrono::steady_clock::now();
  auto streams =
      guest.run("arecord -q " + std::string(kPcm) + " -d " + tone_seconds + " /tmp/mic.wav & " + "aplay -q " + kPcm +
                    " " + testing_support::kGuestToneFile + " & " + "(sleep " + std::to_string(kStreamsSettleSeconds) +
                    "; " + rtt + " > /tmp/rtt-call.txt 2>&1) & " + "wait",
                std::chrono::seconds(seconds * 3 + 60));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - call_start).count();
  std::vector<std::optional<double>> used;
  for (const auto& s : sampled) {
    const auto end = cpu_seconds(s.pid);
    used.push_back(s.start && end ? std::optional<double>(*end - *s.start) : std::nullopt);
  }
  if (!streams.ok()) {
    std::cerr << "guest_call_bench: the guest's streams failed: " << streams.output;
    return 1;
  }
  std::string during = guest.run("cat /tmp/rtt-call.txt").output;
  if (!during.empty() && during.back() == '\n') during.pop_back();
  print_round_trips("guest usbfs, during the call:", during);

  std::printf("== CPU during the call (%d s of audio both ways, %.1f s wall)\n", seconds, wall);
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    if (!used[i]) {
      std::printf("  %-16s (process %d ended before the call did)\n", sampled[i].name.c_str(),
                  static_cast<int>(sampled[i].pid));
      continue;
    }
    std::printf("  %-16s %7.3f s per minute of call (%.1f %% of one core), process %d\n", sampled[i].name.c_str(),
                *used[i] * 60.0 / wall, 100.0 * *used[i] / wall, static_cast<int>(sampled[i].pid));
  }

  std::printf("== the call's tones\n");
  int failures = 0;
  const auto verdict = [&](const char* what, int hz, bool arrived) {
    std::printf("  %s (%d Hz at %d dBFS): %s\n", what, hz, testing_support::kGuestToneDbfs,
                arrived ? "arrived" : "NOT as sent");
    if (!arrived) ++failures;
  };
  // The round-trip program the guest starts two seconds in holds its emulated processor up for
  // tens of milliseconds, longer than the speaker's lead at the device covers: the speaker's gaps
  // are shown, not judged.
  const std::string speaker = testing_support::last_speaker_recording(phone_path, stopped_before);
  verdict("guest -> phone speaker", testing_support::kGuestSpeakerHz,
          !speaker.empty() && testing_support::tone_arrived(m, speaker, testing_support::kGuestSpeakerHz,
                                                            testing_support::kGuestToneDbfs, "1",
                                                            testing_support::GuestGaps::reported));
  auto wav = guest.run("cat /tmp/mic.wav");
  const std::string mic = m.path("microphone.wav");
  testing_support::write_file(mic, wav.output);
  verdict("phone microphone -> guest", testing_support::kGuestMicrophoneHz,
          wav.ok() && testing_support::tone_arrived(m, mic, testing_support::kGuestMicrophoneHz));

  // The host's importer needs the bus to itself.
  guest.end_import();
  print_round_trips("host USB/IP importer, streams idle:", host_round_trips(requests));
  return failures == 0 ? 0 : 1;
}
