#pragma once
// The bus node's control connection: one message per control call, [u32 code LE][input], and one
// answer, [u32 status LE][output].
//
//   PORT_STATUS 0x2A400C  no input               -> 128 bytes, one per port, 0 = free
//   PLUGIN      0x2A4000  16-byte plug-in record -> nothing
//   UNPLUG      0x2A4004  4-byte unplug record   -> nothing
//
// Plug-in record, little-endian: u32 device_id, u16 vendor_id, u16 product_id, u16 device_release,
// u8 speed, u8 interface_count, u8 usb_class, u8 usb_subclass, u8 usb_protocol, u8 port.
// Unplug record: u8 port, three zero bytes. The bus holds one device at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/vbus_records.h"

namespace busdriver {

inline constexpr uint32_t kCodePortStatus = zelto::common::VBUS_IOCTL_PORT_STATUS;
inline constexpr uint32_t kCodePlugin = zelto::common::VBUS_IOCTL_PLUGIN;
inline constexpr uint32_t kCodeUnplug = zelto::common::VBUS_IOCTL_UNPLUG;

// Answers: system error codes as the caller sees them.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusInvalidFunction = 1;
inline constexpr uint32_t kStatusInvalidParameter = 87;

inline constexpr std::size_t kPortCount = zelto::common::kVbusPortCount;
inline constexpr unsigned kFirstUsablePort = zelto::common::kVbusFirstPort;
inline constexpr unsigned kLastPort = zelto::common::kVbusLastPort;
inline constexpr std::size_t kPlugInRecordSize = zelto::common::kVbusPlugInRecordSize;
inline constexpr std::size_t kUnplugRecordSize = zelto::common::kVbusUnplugRecordSize;

using PlugInRecord = zelto::common::VbusPlugInRecord;

class BusControl {
 public:
  using Log = std::function<void(const std::string&)>;
  explicit BusControl(Log log) : log_(std::move(log)) {}

  // Serves one control message and gives the answer message. Plug-in and unplug are reported
  // through the callbacks after the answer is built.
  std::vector<uint8_t> serve(std::span<const uint8_t> message);
  // The connection that plugged the device went away: its port is free again.
  void release_all();

  std::function<void(const PlugInRecord&)> on_plugged;
  std::function<void(unsigned port)> on_unplugged;

 private:
  uint32_t plugin(std::span<const uint8_t> input);
  uint32_t unplug(std::span<const uint8_t> input);

  Log log_;
  std::array<uint8_t, kPortCount> ports_{};
  std::function<void()> then_;
};

}  // namespace busdriver
