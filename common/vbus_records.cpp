/*
 * Converts the bus driver's plug-in and unplug records to and from bytes. Multi-byte fields are
 * written little-endian at fixed offsets, and single-byte fields are copied as they are. Encode
 * and decode share one offset table, so a record encoded and then decoded compares equal.
 */
#include "common/vbus_records.h"

#include "common/byte_order.h"

namespace zelto::common {

namespace {

// Byte offsets of the plug-in record's fields.
constexpr std::size_t kOffDeviceId = 0;
constexpr std::size_t kOffVendorId = 4;
constexpr std::size_t kOffProductId = 6;
constexpr std::size_t kOffDeviceRelease = 8;
constexpr std::size_t kOffSpeed = 10;
constexpr std::size_t kOffInterfaceCount = 11;
constexpr std::size_t kOffClass = 12;
constexpr std::size_t kOffSubclass = 13;
constexpr std::size_t kOffProtocol = 14;
constexpr std::size_t kOffPort = 15;
// The unplug record carries only its port, in byte 0.
constexpr std::size_t kOffUnplugPort = 0;

}  // namespace

std::array<uint8_t, kVbusPlugInRecordSize> encode_vbus_plugin_record(const VbusPlugInRecord& r) {
  // b{} zeroes every byte first. In the plug-in record all 16 bytes are then written: 4, 2, 2 and
  // 2 bytes, then six single bytes at 10..15.
  std::array<uint8_t, kVbusPlugInRecordSize> b{};
  put_le32(&b[kOffDeviceId], r.device_id);
  put_le16(&b[kOffVendorId], r.vendor_id);
  put_le16(&b[kOffProductId], r.product_id);
  put_le16(&b[kOffDeviceRelease], r.device_release);
  b[kOffSpeed] = r.speed;
  b[kOffInterfaceCount] = r.interface_count;
  b[kOffClass] = r.usb_class;
  b[kOffSubclass] = r.usb_subclass;
  b[kOffProtocol] = r.usb_protocol;
  // The port goes in byte 15, the last one, and decode reads it from there.
  b[kOffPort] = r.port;
  return b;
}

// The span's fixed extent of 16 makes the caller supply exactly that many bytes, so no length
// check is needed here.
VbusPlugInRecord decode_vbus_plugin_record(std::span<const uint8_t, kVbusPlugInRecordSize> b) {
  VbusPlugInRecord r;
  r.device_id = get_le32(&b[kOffDeviceId]);
  r.vendor_id = get_le16(&b[kOffVendorId]);
  r.product_id = get_le16(&b[kOffProductId]);
  r.device_release = get_le16(&b[kOffDeviceRelease]);
  r.speed = b[kOffSpeed];
  r.interface_count = b[kOffInterfaceCount];
  r.usb_class = b[kOffClass];
  r.usb_subclass = b[kOffSubclass];
  r.usb_protocol = b[kOffProtocol];
  r.port = b[kOffPort];
  return r;
}

std::array<uint8_t, kVbusUnplugRecordSize> encode_vbus_unplug_record(const VbusUnplugRecord& r) {
  // Bytes 1..3 stay 0 from the zeroed array.
  std::array<uint8_t, kVbusUnplugRecordSize> b{};
  b[kOffUnplugPort] = r.port;
  return b;
}

VbusUnplugRecord decode_vbus_unplug_record(std::span<const uint8_t, kVbusUnplugRecordSize> b) {
  // Only byte 0 is read; bytes 1..3 are ignored.
  return VbusUnplugRecord{b[kOffUnplugPort]};
}

}  // namespace zelto::common
