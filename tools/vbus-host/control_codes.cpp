/*
 * Serves the bus's control messages against a table with one entry per port, where nonzero means
 * taken; the options' taken list seeds the table. serve() reads the code word and hands the rest
 * to that code's handler. It then logs one "control" event and builds the answer: the status word,
 * followed by the output, which is dropped unless the status is success. PLUGIN and UNPLUG change
 * the table at once but leave their own event and the host-side callback in then_. serve() runs
 * then_ after the control event is written, so the log shows each call before its effect.
 */
#include "control_codes.h"

namespace vbus {

namespace {

constexpr std::size_t kWordSize = 4;
constexpr int kBitsPerByte = 8;
constexpr uint8_t kPortTaken = 1;

// What a plug-in record must carry in its fixed fields.
constexpr uint32_t kExpectedDeviceId = 0x00010001;
constexpr uint16_t kExpectedDeviceRelease = 0x0141;
constexpr uint8_t kExpectedSpeed = 2;  // full speed
constexpr uint8_t kExpectedInterfaceCount = 4;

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

// Assembles `size` bytes starting at `offset`, lowest byte first. Callers keep offset + size
// inside the span and size at most four. The bytes 0C 40 2A 00 give 0x2A400C, the PORT_STATUS
// code.
uint32_t le(std::span<const uint8_t> bytes, std::size_t offset, std::size_t size) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (kBitsPerByte * i);
  return value;
}

// Appends the value lowest byte first, so the status 87 becomes 57 00 00 00.
void put_le32(std::vector<uint8_t>& out, uint32_t value) {
  for (std::size_t i = 0; i < kWordSize; ++i) out.push_back(static_cast<uint8_t>(value >> (kBitsPerByte * i)));
}

const char* code_name(uint32_t code) {
  switch (code) {
    case kCodePortStatus:
      return "PORT_STATUS";
    case kCodePlugin:
      return "PLUGIN";
    case kCodeUnplug:
      return "UNPLUG";
    default:
      return "UNKNOWN";
  }
}

// Both ends of the range are usable; plugin() and unplug() check it before they index the port
// table.
bool usable_port(unsigned port) { return port >= kFirstUsablePort && port <= kLastPort; }

}  // namespace

PlugInRecord decode_plugin(std::span<const uint8_t, kPlugInRecordSize> bytes) {
  PlugInRecord r;
  r.device_id = le(bytes, kOffDeviceId, sizeof r.device_id);
  r.vendor_id = static_cast<uint16_t>(le(bytes, kOffVendorId, sizeof r.vendor_id));
  r.product_id = static_cast<uint16_t>(le(bytes, kOffProductId, sizeof r.product_id));
  r.device_release = static_cast<uint16_t>(le(bytes, kOffDeviceRelease, sizeof r.device_release));
  r.speed = bytes[kOffSpeed];
  r.interface_count = bytes[kOffInterfaceCount];
  r.usb_class = bytes[kOffClass];
  r.usb_subclass = bytes[kOffSubclass];
  r.usb_protocol = bytes[kOffProtocol];
  r.port = bytes[kOffPort];
  return r;
}

ControlServer::ControlServer(const Options& options, EventLog& events) : options_(options), events_(events) {
  for (unsigned port : options.taken) ports_[port] = kPortTaken;
}

std::vector<uint8_t> ControlServer::serve(std::span<const uint8_t> message) {
  Event event("control");
  std::vector<uint8_t> output;
  // Starts as invalid parameter, so a message shorter than the code word is answered with 87 and
  // no output.
  uint32_t status = kStatusInvalidParameter;
  if (message.size() < kWordSize) {
    event.text("reason", "message shorter than a control code");
  } else {
    const uint32_t code = le(message, 0, kWordSize);
    // Everything after the code word is the handler's input; for PORT_STATUS it is logged by
    // length but never read.
    const auto input = message.subspan(kWordSize);
    event.num("code", code).text("name", code_name(code)).num("input_length", input.size());
    switch (code) {
      case kCodePortStatus:
        status = port_status(event, output);
        break;
      case kCodePlugin:
        status = plugin(input, event);
        break;
      case kCodeUnplug:
        status = unplug(input, event);
        break;
      default:
        status = kStatusInvalidFunction;
        break;
    }
  }
  if (status != kStatusSuccess) output.clear();
  event.num("status", status).num("output_length", output.size());
  events_.write(event);
  // What the code changed on the bus is reported after the call itself.
  if (then_) {
    then_();
    // Cleared after running, so each effect fires only for the message that set it.
    then_ = nullptr;
  }

  std::vector<uint8_t> answer;
  put_le32(answer, status);
  answer.insert(answer.end(), output.begin(), output.end());
  return answer;
}

uint32_t ControlServer::port_status(Event& event, std::vector<uint8_t>& output) {
  // The answer length comes from the options when set, else one byte per port. A longer length is
  // padded with zeros past the table, and a shorter one cuts the table off. The "taken" text lists
  // every taken port either way, e.g. "1,5".
  const std::size_t length = options_.status_length.value_or(kPortCount);
  output.assign(length, 0);
  for (std::size_t i = 0; i < length && i < kPortCount; ++i) output[i] = ports_[i];
  std::string taken;
  for (unsigned p = 0; p < kPortCount; ++p) {
    if (ports_[p] == 0) continue;
    if (!taken.empty()) taken += ',';
    taken += std::to_string(p);
  }
  event.text("taken", taken);
  return kStatusSuccess;
}

uint32_t ControlServer::plugin(std::span<const uint8_t> input, Event& event) {
  if (input.size() != kPlugInRecordSize) {
    event.text("reason", "plug-in record is not 16 bytes");
    return kStatusInvalidParameter;
  }
  const PlugInRecord r = decode_plugin(input.first<kPlugInRecordSize>());
  event.num("device_id", r.device_id)
      .num("vendor_id", r.vendor_id)
      .num("product_id", r.product_id)
      .num("device_release", r.device_release)
      .num("speed", r.speed)
      .num("interface_count", r.interface_count)
      .num("usb_class", r.usb_class)
      .num("usb_subclass", r.usb_subclass)
      .num("usb_protocol", r.usb_protocol)
      .num("port", r.port);
  // The first check that fails, in this order, names the reason. The port's range is checked
  // before the port indexes the table, so a taken-port test never reads past it.
  const char* reason = nullptr;
  if (r.device_id != kExpectedDeviceId) reason = "device_id";
  else if (r.device_release != kExpectedDeviceRelease) reason = "device_release";
  else if (r.speed != kExpectedSpeed) reason = "speed";
  else if (r.interface_count != kExpectedInterfaceCount) reason = "interface_count";
  else if (r.usb_class != 0 || r.usb_subclass != 0 || r.usb_protocol != 0) reason = "class triple";
  else if (!usable_port(r.port)) reason = "port out of range";
  else if (ports_[r.port] != 0) reason = "port taken";
  if (reason != nullptr) {
    event.text("reason", reason);
    return kStatusInvalidParameter;
  }
  // The forced failure comes after validation, so a malformed record is still answered with 87
  // rather than 31. Either way the port is left unmarked.
  if (options_.fail_plugin) {
    event.text("reason", "--fail-plugin");
    return kStatusGenFailure;
  }
  // Marked at once, so a later PLUGIN for the same port is refused as taken until an UNPLUG frees
  // it.
  ports_[r.port] = kPortTaken;
  // The record is captured by value because then_ runs after this handler has returned.
  then_ = [this, r] {
    events_.write(Event("plugin")
                      .num("vendor_id", r.vendor_id)
                      .num("product_id", r.product_id)
                      .num("device_release", r.device_release)
                      .num("speed", r.speed)
                      .num("interface_count", r.interface_count)
                      .num("port", r.port));
    if (on_plugged) on_plugged(r);
  };
  return kStatusSuccess;
}

uint32_t ControlServer::unplug(std::span<const uint8_t> input, Event& event) {
  if (input.size() != kUnplugRecordSize) {
    event.text("reason", "unplug record is not 4 bytes");
    return kStatusInvalidParameter;
  }
  const unsigned port = input[0];
  event.num("port", port);
  const char* reason = nullptr;
  // Byte 0 is the port, and the other three bytes must be zero. An unplug for a free port is
  // refused, so each accepted UNPLUG frees a port that a PLUGIN or the options had taken.
  if (input[1] != 0 || input[2] != 0 || input[3] != 0) reason = "bytes 1 to 3 not zero";
  else if (!usable_port(port)) reason = "port out of range";
  else if (ports_[port] == 0) reason = "port not in use";
  if (reason != nullptr) {
    event.text("reason", reason);
    return kStatusInvalidParameter;
  }
  ports_[port] = 0;
  then_ = [this, port] {
    events_.write(Event("unplug").num("port", port));
    if (on_unplugged) on_unplugged(port);
  };
  return kStatusSuccess;
}

}  // namespace vbus
