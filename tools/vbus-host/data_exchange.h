#pragma once
// The data connection of the bus handle: USB/IP records, one per message, between the host side
// (this simulator) and the emulated device. For now the host only takes the device's records and
// logs their length; enumeration and streaming build on the plug-in and unplug hooks.
#include <cstdint>
#include <span>

#include "control_codes.h"
#include "event_log.h"

namespace vbus {

class DataExchange {
 public:
  explicit DataExchange(EventLog& events) : events_(events) {}

  void connected(int fd);
  void disconnected();
  // One record from the device.
  void record(std::span<const uint8_t> bytes);
  // Control-side changes of the bus.
  void plugged(const PlugInRecord& device);
  void unplugged(unsigned port);

 private:
  EventLog& events_;
  int fd_ = -1;  // the connection, for the host's requests to come
};

}  // namespace vbus
