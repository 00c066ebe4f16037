#pragma once
// Device nodes of virtual buses (SetupDiGetClassDevs with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE,
// SetupDiGetDeviceRegistryProperty(SPDRP_HARDWAREID), SetupDiGetDeviceInterfaceDetail).
//
// A node is a folder <paths::device_nodes_dir()>/<instance>/ holding a text file "node":
//
//   InterfaceClass={D35F7840-6A0C-11D2-B841-00C04FAD5171}
//   HardwareID=root\usbipenum
//   HardwareID=...            (further ids, in order)
//
// A node is present while its folder holds that file. Its interface path is the folder's path.
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/win_types.h"

namespace platform {

struct DeviceNode {
  std::string instance;                   // the folder's name
  std::string interface_class;            // as written in the file
  std::vector<std::string> hardware_ids;  // in file order; empty when the property is missing
  std::string interface_path;
};

// The present nodes of an interface class (GUIDs compare without regard to case), ordered by
// instance name; this order is the element index. Returns 0, or a system error when the device
// information set cannot be built (also the injected fault "device_nodes:enumerate").
Dword enumerate_device_nodes(std::string_view interface_class, std::vector<DeviceNode>& out);

// Creates or removes a node (used by the bus simulator, tests and the demo). 0 or an errno value.
int create_device_node(const DeviceNode& node);
int remove_device_node(std::string_view instance);

}  // namespace platform
