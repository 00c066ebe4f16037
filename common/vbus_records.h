#pragma once
// The records and control codes of the virtual USB bus driver's node, as the bus's client (Norvex)
// writes them and the bus driver reads them: one definition for both sides.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelto::common {

// Control codes of the bus driver (device type 0x2A, buffered, read access).
inline constexpr uint32_t VBUS_IOCTL_PLUGIN = 0x2A4000;       // function 0: 16-byte record in
inline constexpr uint32_t VBUS_IOCTL_UNPLUG = 0x2A4004;       // function 1: 4-byte record in
inline constexpr uint32_t VBUS_IOCTL_PORT_STATUS = 0x2A400C;  // function 3: 128 status bytes out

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

}  // namespace zelto::common
