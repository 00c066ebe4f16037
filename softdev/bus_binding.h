#pragma once
// Binding to the virtual USB bus driver: finding its node, opening the bus handle, plugging the
// emulated device in on the first free port and unplugging it again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/deskphone_identity.h"
#include "platform/device_io.h"
#include "platform/device_nodes.h"

// Control codes of the bus driver (device type 0x2A, buffered, read access).
inline constexpr uint32_t VBUS_IOCTL_PLUGIN = 0x2A4000;       // function 0: 16-byte record in
inline constexpr uint32_t VBUS_IOCTL_UNPLUG = 0x2A4004;       // function 1: 4-byte record in
inline constexpr uint32_t VBUS_IOCTL_PORT_STATUS = 0x2A400C;  // function 3: 128 status bytes out

// The bus node's interface path is kept in a buffer of this size (terminating zero included).
inline constexpr std::size_t kVbusPathSize = 256;
// One status byte per port 0..127; 0 marks a free port. Port 0 is never used.
inline constexpr std::size_t kVbusPortCount = 128;
inline constexpr int kVbusFirstPort = 1;
inline constexpr int kVbusLastPort = 127;

// Fixed fields of the plug-in record: the emulated device is a USB 1.1 full-speed device with
// four interfaces (audio control, speaker streaming, microphone streaming, HID).
inline constexpr uint32_t kVbusDeviceId = 0x00010001;
inline constexpr uint16_t kVbusDeviceRelease = 0x0141;  // the device descriptor's bcdDevice
inline constexpr uint8_t kVbusSpeedFull = 2;
inline constexpr uint8_t kVbusInterfaceCount = 4;


struct VbusPlugInRecord {
  uint32_t device_id = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t device_release = 0;
  uint8_t speed = 0;
  uint8_t interface_count = 0;
  uint8_t usb_class = 0;
  uint8_t usb_subclass = 0;
  uint8_t usb_protocol = 0;
  uint8_t port = 0;  // written by the plug-in
  bool operator==(const VbusPlugInRecord&) const = default;
};
inline constexpr std::size_t kVbusPlugInRecordSize = 16;

struct VbusUnplugRecord {
  uint8_t port = 0;
  bool operator==(const VbusUnplugRecord&) const = default;
};
inline constexpr std::size_t kVbusUnplugRecordSize = 4;

// Wire forms (multi-byte fields little-endian).
std::array<uint8_t, kVbusPlugInRecordSize> encode_vbus_plugin_record(const VbusPlugInRecord& record);
VbusPlugInRecord decode_vbus_plugin_record(std::span<const uint8_t, kVbusPlugInRecordSize> bytes);
std::array<uint8_t, kVbusUnplugRecordSize> encode_vbus_unplug_record(const VbusUnplugRecord& record);
VbusUnplugRecord decode_vbus_unplug_record(std::span<const uint8_t, kVbusUnplugRecordSize> bytes);

// The product id by audio mode (PLAYBACK_MODE_EN) and the render / capture sampling rates.
uint16_t vbus_product_id(uint32_t playback_mode, uint32_t pb_rate, uint32_t cp_rate);

// The record the session plugs in: the fixed fields, USB_VENDOR_ID and the product id of the
// current mode and rates (pb_samp_freq, cp_samp_freq), with the level-4 line naming a re-route id.
VbusPlugInRecord zelto_fill_plugin_record();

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
