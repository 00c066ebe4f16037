#pragma once
// Binding to the virtual USB bus driver: finding its node, opening the bus handle, plugging the
// emulated device in on the first free port and unplugging it again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/settings.h"
#include "common/vbus_records.h"
#include "platform/bus/device_io.h"
#include "platform/bus/device_nodes.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

// The bus node's interface path is kept in a buffer of this size (terminating zero included).
inline constexpr std::size_t kVbusPathSize = 256;
// What the user is told when the bus driver cannot be found.
inline constexpr const char* kDriverMissingBoxText = "Please Restart your PC to complete the installation.";

// The product id by audio mode (PLAYBACK_MODE_EN) and the render / capture sampling rates.
uint16_t vbus_product_id(uint32_t playback_mode, uint32_t pb_rate, uint32_t cp_rate);

// The record the session plugs in: the fixed fields, USB_VENDOR_ID and the product id of the
// current mode and the rates of `sd` (pb_samp_freq, cp_samp_freq), with the level-4 line naming a
// re-route id.
VbusPlugInRecord zelto_fill_plugin_record(const SoftDevice& sd, const Settings& settings);

// A device information set of the bus driver's interface class (present nodes, index order).
using VbusDeviceInfoSet = std::vector<platform::DeviceNode>;

// Looks the bus node up in `set` and copies its interface path into `path` (kVbusPathSize bytes,
// zeroed by the caller); the buffer stays empty when none is found.
void zelto_usb_device_existence_path(const VbusDeviceInfoSet& set, char* path);
// Builds the set and runs the lookup: `path` when a path was found, else nullptr.
char* zelto_fetch_pnp_usb_device(char* path);
// Finds the node, opens the bus handle and plugs `record` in on the first free port. Returns the
// port (1..127) with the open handle stored in `handle`, or -1 with nothing left open.
int zelto_load_usb_device(std::unique_ptr<platform::DeviceHandle>& handle, VbusPlugInRecord record);
// The session's unplug: VBUS_IOCTL_UNPLUG for `port` on the bus handle, the level-2 line
// "Unplug the USB device status(%d) " with the call's result, then a pause of 2000 ms. Returns the
// call's result as DeviceIoControl gives it (1 success, 0 failure).
int zelto_unplug_usb_device(platform::DeviceHandle& handle, int port);

}  // namespace zelto::softdev
