#pragma once
// The bus's three control codes and their records, as the bus driver receives them.
//
//   PORT_STATUS 0x2A400C  no input              -> 128 bytes, one per port, 0 = free
//   PLUGIN      0x2A4000  16-byte plug-in record -> nothing
//   UNPLUG      0x2A4004  4-byte unplug record   -> nothing
//
// Plug-in record, little-endian: u32 device_id, u16 vendor_id, u16 product_id, u16 device_release,
// u8 speed, u8 interface_count, u8 usb_class, u8 usb_subclass, u8 usb_protocol, u8 port.
// Unplug record: u8 port, three zero bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "event_log.h"
#include "options.h"

namespace vbus {

inline constexpr uint32_t kCodePortStatus = 0x2A400C;
inline constexpr uint32_t kCodePlugin = 0x2A4000;
inline constexpr uint32_t kCodeUnplug = 0x2A4004;

// Answers (system error codes as the caller sees them).
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusInvalidFunction = 1;    // unknown control code
inline constexpr uint32_t kStatusGenFailure = 31;        // --fail-plugin
inline constexpr uint32_t kStatusInvalidParameter = 87;  // malformed or refused record

struct PlugInRecord {
  uint32_t device_id = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t device_release = 0;
  uint8_t speed = 0;
  uint8_t interface_count = 0;
  uint8_t usb_class = 0;
  uint8_t usb_subclass = 0;
  uint8_t usb_protocol = 0;
  uint8_t port = 0;
};
inline constexpr std::size_t kPlugInRecordSize = 16;
inline constexpr std::size_t kUnplugRecordSize = 4;

PlugInRecord decode_plugin(std::span<const uint8_t, kPlugInRecordSize> bytes);

class ControlServer {
 public:
  ControlServer(const Options& options, EventLog& events);

  // Serves one control message ([u32 code LE][input]) and gives the answer message
  // ([u32 status LE][output]). Every message is logged as a "control" event.
  std::vector<uint8_t> serve(std::span<const uint8_t> message);

  bool taken(unsigned port) const { return ports_[port] != 0; }

  // Called once a device is on the bus / has left it (for the host side of the exchange).
  std::function<void(const PlugInRecord&)> on_plugged;
  std::function<void(unsigned port)> on_unplugged;

 private:
  uint32_t port_status(Event& event, std::vector<uint8_t>& output);
  uint32_t plugin(std::span<const uint8_t> input, Event& event);
  uint32_t unplug(std::span<const uint8_t> input, Event& event);

  const Options& options_;
  EventLog& events_;
  std::array<uint8_t, kPortCount> ports_{};
  std::function<void()> then_;  // the effect of the message being served, reported after it
};

}  // namespace vbus
