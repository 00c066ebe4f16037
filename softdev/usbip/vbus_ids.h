#pragma once
// Identity of the virtual USB bus driver's device node.

namespace zelto::softdev {

// Device interface class of the bus driver.
inline constexpr const char* VBUS_INTERFACE_GUID = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
// The bus node's hardware id, compared byte for byte (letter case matters).
inline constexpr const char* kVbusHardwareId = "root\\usbipenum";

}  // namespace zelto::softdev
