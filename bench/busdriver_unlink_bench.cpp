// The bus driver under a paced importer that sends the speaker 100-packet isochronous OUT URBs
// and unlinks each at once, for two minutes, against the real norvex in a pairing session
// (playback mode, no call: the device's playback ring is not drained by a render period). Printed
// every ten seconds: the resident memory of zelto-vbusd, the size of its output (its log) and of
// norvex's log; at the end the same after the importer has left, and how often norvex's log says
// its playback ring overflowed ("PB RB FULL").
//
// Usage (as root: it makes a network namespace of its own, like the bus driver's tests):
//   tests/support/in_netns.sh build/bin/busdriver_unlink_bench [--seconds N] (default 120 s)
// In a build with AddressSanitizer set ASAN_OPTIONS=quarantine_size_mb=0: the sanitizer keeps
// freed memory in its quarantine (up to 256 MB), which shows as growth of the resident memory.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/busdriver_paced_unlink.h"
#include "tests/support/busdriver_run.h"
#include "tests/support/busdriver_usbip_client.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;

constexpr const char* kBusId = "1-1";
constexpr int kDefaultSeconds = 120;
constexpr int kReportEverySeconds = 10;
constexpr auto kReadyLimit = 60s;
constexpr auto kSettleAfterClose = 3s;
constexpr double kKbPerMb = 1024.0;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = kDefaultSeconds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: busdriver_unlink_bench [--seconds N]\n");
      return 2;
    }
  }
  testing_support::NorvexMachine m;
  m.machine_settings(std::string("\"LOG_LEVEL\"=dword:00000004\n\"PLAYBACK_MODE_EN\"=dword:00000001\n") +
                     testing_support::kUsbipExportSetting);
  auto run = testing_support::start_busdriver_run(m, testing_support::kPairedSimOptions);
  const std::string driver_out = m.path(testing_support::kBusDriverOutput);
  if (!testing_support::wait_for_text(driver_out, "ready for export", kReadyLimit)) {
    std::fprintf(stderr, "busdriver_unlink_bench: the device was not plugged in\n%s", read_file(driver_out).c_str());
    return 1;
  }
  const int pid = testing_support::pid_with_env("zelto-vbusd", "ZELTO_ROOT=" + m.root());
  if (pid < 0) {
    std::fprintf(stderr, "busdriver_unlink_bench: zelto-vbusd not found\n");
    return 1;
  }
  testing_support::UsbipClient c;
  if (!c.connect() || c.import(kBusId).value_or(1) != 0 || !testing_support::start_speaker_stream(c)) {
    std::fprintf(stderr, "busdriver_unlink_bench: cannot import the device\n%s", read_file(driver_out).c_str());
    return 1;
  }
  const auto report = [&](const char* when) {
    std::printf("%-10s zelto-vbusd RSS %7.2f MB, its log %8zu bytes; norvex's log %9zu bytes\n", when,
                static_cast<double>(testing_support::resident_kb(pid)) / kKbPerMb, read_file(driver_out).size(),
                read_file(m.log_path()).size());
    std::fflush(stdout);
  };
  std::printf("paced unlink importer: one 100-packet isochronous OUT URB and its unlink every 100 ms, %d s\n", seconds);
  report("start");
  testing_support::PacedUnlinkRun plan;
  plan.duration = std::chrono::seconds(seconds);
  plan.each_second = [&](std::chrono::milliseconds elapsed) {
    const long s = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    if (s % kReportEverySeconds == 0) report((std::to_string(s) + " s").c_str());
    return true;
  };
  const auto result = testing_support::run_paced_unlink(c, plan);
  report("end");
  c.close();
  std::this_thread::sleep_for(kSettleAfterClose);
  report("left");
  const std::string log = read_file(m.log_path());
  std::printf("URBs %u, replies %u%s; \"PB RB FULL\" in norvex's log: %zu\n", result.submitted, result.replies,
              result.connection_lost ? " (connection lost)" : "", count_of(log, "PB RB FULL"));
  if (!result.failure.empty()) std::printf("importer: %s\n", result.failure.c_str());
  run->signal(SIGTERM);
  run->wait();
  return result.connection_lost ? 1 : 0;
}
