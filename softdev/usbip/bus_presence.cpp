#include "softdev/usbip/bus_presence.h"

#include <vector>

#include "common/log.h"
#include "platform/bus/device_nodes.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/vbus_ids.h"

namespace zelto::softdev {

int zelto_driver_installation_verification() {
  std::vector<platform::DeviceNode> nodes;
  platform::Dword err = platform::enumerate_device_nodes(VBUS_INTERFACE_GUID, nodes);
  if (err != 0) {
    log_err("zelto_driver_installation_verification", __LINE__, " failed to get zelto device info %ld\n",
            static_cast<long>(err));
    return 0;
  }
  for (const auto& node : nodes) {
    if (!node.hardware_ids.empty() && node.hardware_ids.front() == kVbusHardwareId) return 1;
  }
  return 0;
}

}  // namespace zelto::softdev
