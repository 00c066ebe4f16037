#include "softdev/usbip/bus_presence.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "platform/bus/device_io.h"
#include "platform/bus/device_nodes.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/vbus_ids.h"

namespace zelto::softdev {

namespace {

// A user outside the bus node's group finds no bus at all, and the lines of the check read like a
// driver that is not installed: one line, once, says which group lets the user in.
void report_access_refusal(std::string_view interface_path) {
  static std::atomic<bool> reported{false};
  const std::string refusal = platform::device_access_refusal(interface_path);
  if (refusal.empty() || reported.exchange(true)) return;
  log_err("zelto_driver_installation_verification", __LINE__,
          "the bus node cannot be opened: %s; add the user to that group and log in again\n", refusal.c_str());
}

}  // namespace

void report_bus_node_refusal(std::string_view interface_path) { report_access_refusal(interface_path); }

int zelto_driver_installation_verification() {
  std::vector<platform::DeviceNode> nodes;
  platform::Dword err = platform::enumerate_device_nodes(VBUS_INTERFACE_GUID, nodes);
  if (err != 0) {
    report_access_refusal("");
    log_err("zelto_driver_installation_verification", __LINE__, " failed to get zelto device info %ld\n",
            static_cast<long>(err));
    return 0;
  }
  for (const auto& node : nodes) {
    if (!node.hardware_ids.empty() && node.hardware_ids.front() == kVbusHardwareId) return 1;
  }
  report_access_refusal("");
  return 0;
}

}  // namespace zelto::softdev
