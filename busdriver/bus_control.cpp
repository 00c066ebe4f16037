/*
 * Decodes one control message, dispatches on its little-endian code to port status, plug-in or
 * unplug, and encodes the status word followed by any output. plugin and unplug update ports_ at
 * once but only store their callback report in then_, which serve runs after the answer is built,
 * so the callback sees the port table already changed. release_all frees every taken port and
 * reports each one directly.
 */
#include "busdriver/bus_control.h"

#include <algorithm>

namespace busdriver {

namespace {

constexpr std::size_t kWordSize = 4;
constexpr int kBitsPerByte = 8;
constexpr uint8_t kPortTaken = 1;

// Assembles size bytes from offset, lowest byte first: bytes 0C 40 2A 00 give 0x2A400C. The caller
// must keep offset plus size within the span.
uint32_t le(std::span<const uint8_t> bytes, std::size_t offset, std::size_t size) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (kBitsPerByte * i);
  return value;
}

bool usable_port(unsigned port) { return port >= kFirstUsablePort && port <= kLastPort; }

}  // namespace

std::vector<uint8_t> BusControl::serve(std::span<const uint8_t> message) {
  std::vector<uint8_t> output;
  // Starts as invalid parameter so a message shorter than the four-byte code is answered with 87.
  uint32_t status = kStatusInvalidParameter;
  if (message.size() < kWordSize) {
    log_("control message shorter than a control code");
  } else {
    const uint32_t code = le(message, 0, kWordSize);
    const auto input = message.subspan(kWordSize);
    switch (code) {
      case kCodePortStatus:
        // Copies the whole table, one byte per port, including the ports below kFirstUsablePort
        // that are never taken.
        output.assign(ports_.begin(), ports_.end());
        status = kStatusSuccess;
        break;
      case kCodePlugin:
        status = plugin(input);
        break;
      case kCodeUnplug:
        status = unplug(input);
        break;
      default:
        log_("unknown control code " + std::to_string(code));
        status = kStatusInvalidFunction;
        break;
    }
  }
  std::vector<uint8_t> answer;
  // Status goes out lowest byte first: 87 becomes 57 00 00 00.
  for (std::size_t i = 0; i < kWordSize; ++i) answer.push_back(static_cast<uint8_t>(status >> (kBitsPerByte * i)));
  // Output follows only on success, so every failure answer is exactly four bytes.
  if (status == kStatusSuccess) answer.insert(answer.end(), output.begin(), output.end());
  if (then_) {
    // then_ is moved out and cleared before it runs, so each stored report fires once and the next
    // message starts with none pending.
    auto then = std::move(then_);
    then_ = nullptr;
    then();
  }
  return answer;
}

void BusControl::release_all() {
  for (unsigned port = kFirstUsablePort; port <= kLastPort; ++port) {
    if (ports_[port] == 0) continue;
    ports_[port] = 0;
    log_("the bus handle closed with port " + std::to_string(port) + " in use: the device is gone");
    // Reported immediately, unlike plugin and unplug, which defer their reports through then_.
    if (on_unplugged) on_unplugged(port);
  }
}

uint32_t BusControl::plugin(std::span<const uint8_t> input) {
  if (input.size() != kPlugInRecordSize) {
    log_("plug-in refused: the record is not 16 bytes");
    return kStatusInvalidParameter;
  }
  const PlugInRecord r = zelto::common::decode_vbus_plugin_record(input.first<kPlugInRecordSize>());
  const char* reason = nullptr;
  // The checks run in order and only the first that fails names the reason.
  if (r.device_id != zelto::common::kVbusDeviceId) reason = "device_id";
  else if (r.device_release != zelto::common::kVbusDeviceRelease) reason = "device_release";
  else if (r.speed != zelto::common::kVbusSpeedFull) reason = "speed";
  else if (r.interface_count != zelto::common::kVbusInterfaceCount) reason = "interface_count";
  else if (r.usb_class != 0 || r.usb_subclass != 0 || r.usb_protocol != 0) reason = "class triple";
  else if (!usable_port(r.port)) reason = "port out of range";
  else if (ports_[r.port] != 0) reason = "port taken";
  else if (std::any_of(ports_.begin(), ports_.end(), [](uint8_t p) { return p != 0; }))
    reason = "the bus holds one device";
  if (reason != nullptr) {
    log_(std::string("plug-in refused: ") + reason);
    return kStatusInvalidParameter;
  }
  ports_[r.port] = kPortTaken;
  // Captures the decoded record by value; the callback only runs from serve, after this returns.
  then_ = [this, r] {
    if (on_plugged) on_plugged(r);
  };
  return kStatusSuccess;
}

uint32_t BusControl::unplug(std::span<const uint8_t> input) {
  if (input.size() != kUnplugRecordSize) {
    log_("unplug refused: the record is not 4 bytes");
    return kStatusInvalidParameter;
  }
  const unsigned port = input[0];
  const char* reason = nullptr;
  if (input[1] != 0 || input[2] != 0 || input[3] != 0) reason = "bytes 1 to 3 not zero";
  else if (!usable_port(port)) reason = "port out of range";
  else if (ports_[port] == 0) reason = "port not in use";
  if (reason != nullptr) {
    log_(std::string("unplug refused: ") + reason);
    return kStatusInvalidParameter;
  }
  ports_[port] = 0;
  then_ = [this, port] {
    if (on_unplugged) on_unplugged(port);
  };
  return kStatusSuccess;
}

}  // namespace busdriver
