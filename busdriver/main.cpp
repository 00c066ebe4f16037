// zelto-vbusd: the virtual USB bus on Linux. Serves the bus node Norvex plugs its device into,
// hands the plugged device to the local vhci-hcd and, when the settings ask for it, exports it
// over standard USB/IP on TCP (see README.md).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "busdriver/driver.h"
#include "busdriver/settings.h"
#include "platform/os/event.h"
#include "platform/os/realtime.h"
#include "platform/os/signals.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;    // EX_USAGE
constexpr int kExitStartup = 71;  // EX_OSERR
constexpr unsigned long kMaxPort = 65535;

const char* kUsage =
    "usage: zelto-vbusd [--instance NAME] [--port N] [--attach-vhci [--vhci-dir DIR]]\n"
    "  --instance NAME  the bus node's name below the machine's device folder (vbus0)\n"
    "  --port N         the USB/IP port, in place of the USBIP_PORT setting (the server listens\n"
    "                   only when the USBIP_EXPORT setting is 1)\n"
    "  --attach-vhci    hand every plugged device to the local vhci-hcd\n"
    "  --vhci-dir DIR   the vhci-hcd device folder (/sys/devices/platform/vhci_hcd.0)\n";

}  // namespace

int main(int argc, char** argv) {
  busdriver::DriverOptions options;
  long port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--instance" && has_value) {
      options.instance = argv[++i];
    } else if (a == "--port" && has_value) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || v > kMaxPort) {
        std::fprintf(stderr, "zelto-vbusd: bad port %s\n%s", argv[i], kUsage);
        return kExitUsage;
      }
      port = static_cast<long>(v);
    } else if (a == "--attach-vhci") {
      options.attach_vhci = true;
    } else if (a == "--vhci-dir" && has_value) {
      options.vhci_dir = argv[++i];
    } else if (a == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else {
      std::fprintf(stderr, "zelto-vbusd: unknown argument %s\n%s", a.c_str(), kUsage);
      return kExitUsage;
    }
  }

  std::vector<std::string> problems;
  busdriver::Settings settings = busdriver::read_settings(problems);
  for (const auto& p : problems) std::fprintf(stderr, "zelto-vbusd: %s\n", p.c_str());
  if (port >= 0) settings.port = static_cast<uint16_t>(port);

  platform::Event stop = platform::create_event(platform::ResetMode::Manual, false);
  if (!stop || !platform::start_signal_thread([stop](int) { stop->set(); })) {
    std::fprintf(stderr, "zelto-vbusd: cannot take the stop signals\n");
    return kExitStartup;
  }
  // The driver's loop moves the device's audio between the importer and Norvex every few
  // milliseconds: under the real-time policy (where the process may take it) a busy machine does not
  // hold it up for tens of milliseconds, which both ends of a call would hear as silence. The signal
  // thread, started before, keeps the ordinary policy.
  platform::RealtimeTicket realtime;
  if (platform::enter_realtime(realtime) != platform::RealtimeResult::Raised) {
    std::fprintf(stderr, "zelto-vbusd: runs without real-time priority\n");
  }
  int rc = kExitOk;
  {
    busdriver::Driver driver(settings, options);
    std::string error;
    if (driver.start(error)) {
      driver.run(*stop);
    } else {
      std::fprintf(stderr, "zelto-vbusd: %s\n", error.c_str());
      rc = kExitStartup;
    }
  }
  platform::stop_signal_thread();
  return rc;
}
