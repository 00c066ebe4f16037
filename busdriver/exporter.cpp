// The export's device side: the device's own descriptors read at plug-in, and its replies routed
// to the driver itself or translated back to the importer.
#include "busdriver/exporter.h"

#include <algorithm>

#include "busdriver/exporter_shared.h"

namespace busdriver {

namespace {

// USB standard requests and descriptors (USB 2.0, chapter 9).
constexpr uint8_t kRequestTypeDeviceIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;
constexpr uint16_t kDeviceDescriptorLength = 18;
constexpr uint16_t kConfigHeaderLength = 9;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferIso = 1;
// Shifts the high byte of a 16-bit length into its own setup byte.
constexpr int kBitsPerByte = 8;
// Offsets in the device descriptor.
constexpr std::size_t kDevClass = 4;
constexpr std::size_t kDevSubclass = 5;
constexpr std::size_t kDevProtocol = 6;
constexpr std::size_t kDevVendor = 8;
constexpr std::size_t kDevProduct = 10;
constexpr std::size_t kDevBcd = 12;
constexpr std::size_t kDevConfigurations = 17;
// Offsets in the configuration, interface and endpoint descriptors.
constexpr std::size_t kCfgTotalLength = 2;
constexpr std::size_t kCfgValue = 5;
constexpr std::size_t kIfNumber = 2;
constexpr std::size_t kIfAlternate = 3;
constexpr std::size_t kIfClass = 5;
constexpr std::size_t kIfSubclass = 6;
constexpr std::size_t kIfProtocol = 7;
constexpr std::size_t kIfMinLength = 9;
constexpr std::size_t kEpAddress = 2;
constexpr std::size_t kEpAttributes = 3;
constexpr std::size_t kEpMinLength = 7;
// What the device list says about the bus the device sits on.
constexpr uint32_t kBusNumber = 1;
constexpr const char* kDevicePathPrefix = "/sys/devices/platform/zelto-vbus/usb1/1-";

}  // namespace

// outside_ is built from log_, so log_ must be declared before outside_; the header declares
// to_device_, log_, outside_, then clock_.
Exporter::Exporter(ToDevice to_device, Log log, Clock clock)
    : to_device_(std::move(to_device)), log_(std::move(log)), outside_(log_), clock_(std::move(clock)) {}

// Clears any earlier device first, which also finishes an open importer connection. It then starts
// the chain of descriptor requests: device descriptor, configuration header, whole configuration.
// ready_ is set only at the end of that chain.
void Exporter::plugged(const PlugInRecord& record) {
  unplugged();
  plugged_ = record;
  device_ = ExportedDevice{};
  device_.busid = std::to_string(kBusNumber) + "-" + std::to_string(record.port);
  device_.path = kDevicePathPrefix + std::to_string(record.port);
  device_.busnum = kBusNumber;
  device_.devnum = record.port;
  device_.speed = record.speed;
  device_.vendor = record.vendor_id;
  device_.product = record.product_id;
  device_.bcd_device = record.device_release;
  log_("device plugged in on port " + std::to_string(record.port) + " (" + hex(record.vendor_id) + ":" +
       hex(record.product_id) + "); reading its descriptors");
  request_descriptor(Step::kDeviceDescriptor, kDescDevice, kDeviceDescriptorLength);
}

// Restarts the chain from the device descriptor whatever step was lost. It does nothing without a
// device, once the device is ready, or while an internal request is still outstanding, so two
// chains never run at once.
void Exporter::link_up() {
  if (!plugged_ || ready_) return;
  for (const auto& [seq, p] : pending_) {
    if (p.kind == Kind::kInternal) return;
  }
  request_descriptor(Step::kDeviceDescriptor, kDescDevice, kDeviceDescriptorLength);
}

// Only marks an open importer connection as finished and discards its unsent output; phase_ is
// left unchanged here.
void Exporter::unplugged() {
  if (plugged_) log_("device on port " + std::to_string(plugged_->port) + " unplugged");
  plugged_.reset();
  ready_ = false;
  pending_.clear();
  iso_urbs_.clear();
  out_streams_.clear();
  in_streams_.clear();
  out_at_device_.clear();
  abandoned_.clear();
  abandoned_order_.clear();
  iso_endpoints_.clear();
  other_endpoints_.clear();
  iso_interfaces_.clear();
  if (phase_ != Phase::kNone) {
    // The importer sees the device leave when its connection ends.
    finished_ = true;
    out_.clear();
  }
}

// Builds a standard GET_DESCRIPTOR control IN request and registers it in pending_ under a fresh
// device seqnum before sending, so that route_reply can hand the answer to internal_reply. wLength
// goes into the setup packet little-endian: a length of 9 gives bytes 0x09, 0x00, and a total of
// 300 gives 0x2C, 0x01. word6 carries the same length as the transfer buffer. When the device
// cannot take the record, the pending entry is removed, but the seqnum stays consumed.
void Exporter::request_descriptor(Step step, uint8_t type, uint16_t length) {
  UrbHeader h;
  h.command = kCmdSubmit;
  h.seqnum = next_device_seqnum_++;
  h.direction = kDirIn;
  h.word6 = length;
  h.setup[kSetupType] = kRequestTypeDeviceIn;
  h.setup[kSetupRequest] = kGetDescriptor;
  h.setup[kSetupValue + 1] = type;
  h.setup[kSetupLength] = static_cast<uint8_t>(length);
  h.setup[kSetupLength + 1] = static_cast<uint8_t>(length >> kBitsPerByte);
  std::vector<uint8_t> record;
  encode_urb_header(h, ByteOrder::Big, record);
  Pending p;
  p.kind = Kind::kInternal;
  p.step = step;
  p.cmd = h;
  pending_[h.seqnum] = p;
  if (!to_device_(std::move(record))) {
    pending_.erase(h.seqnum);
    log_("cannot ask the device for its descriptors yet: the data connection is not open");
  }
}

// Any failed or empty answer stops the chain with a log line. The device stays unready until
// link_up or a new plug-in starts the chain again.
void Exporter::internal_reply(const Pending& p, int32_t status, std::span<const uint8_t> data) {
  if (!plugged_) return;
  if (status != 0 || data.empty()) {
    log_("the device did not give its descriptors (status " + std::to_string(status) + "); it is not exported");
    return;
  }
  switch (p.step) {
    case Step::kDeviceDescriptor: {
      // Byte 1 of every descriptor is its type, so a reply of another type is refused even when it
      // is long enough.
      if (data.size() < kDeviceDescriptorLength || data[1] != kDescDevice) {
        log_("the device descriptor is malformed; the device is not exported");
        return;
      }
      // Keeps only the first 18 bytes; the later offsets read from this copy.
      device_descriptor_.assign(data.begin(), data.begin() + kDeviceDescriptorLength);
      request_descriptor(Step::kConfigHeader, kDescConfiguration, kConfigHeaderLength);
      return;
    }
    case Step::kConfigHeader: {
      if (data.size() < kConfigHeaderLength || data[1] != kDescConfiguration) {
        log_("the configuration descriptor is malformed; the device is not exported");
        return;
      }
      const uint16_t total = get_le16(data, kCfgTotalLength);
      // A total below 9 could not even hold the header that is read again at the kConfiguration
      // step.
      if (total < kConfigHeaderLength) {
        log_("the configuration's total length is too small; the device is not exported");
        return;
      }
      request_descriptor(Step::kConfiguration, kDescConfiguration, total);
      return;
    }
    case Step::kConfiguration:
      break;
  }
  if (data.size() < kConfigHeaderLength || data[1] != kDescConfiguration) {
    log_("the configuration descriptor is malformed; the device is not exported");
    return;
  }
  const auto& dd = device_descriptor_;
  // These values from the device itself replace the vendor, product and release taken from the
  // plug-in record.
  device_.cls = dd[kDevClass];
  device_.subclass = dd[kDevSubclass];
  device_.protocol = dd[kDevProtocol];
  device_.vendor = get_le16(dd, kDevVendor);
  device_.product = get_le16(dd, kDevProduct);
  device_.bcd_device = get_le16(dd, kDevBcd);
  device_.configurations = dd[kDevConfigurations];
  device_.configuration_value = data[kCfgValue];
  device_.interfaces.clear();
  // Each interface number is listed once, from its alternate setting 0. Endpoints of later
  // alternate settings are still recorded under that number.
  std::set<uint8_t> seen;
  // Endpoints that come before any interface descriptor count as interface 0.
  uint8_t interface = 0;  // the interface whose endpoints follow
  std::size_t at = 0;
  // Each descriptor begins with its own length. For a 9-byte header, a 9-byte interface and a
  // 7-byte endpoint, at takes the values 0, 9, 18 and 25. A length below 2 stops the walk, since a
  // 0 would never advance; so does a length that runs past the data.
  while (at + 2 <= data.size()) {
    const std::size_t len = data[at];
    if (len < 2 || at + len > data.size()) break;
    const auto d = data.subspan(at, len);
    if (d[1] == kDescInterface && len >= kIfMinLength) {
      interface = d[kIfNumber];
      if (d[kIfAlternate] == 0 && seen.insert(interface).second) {
        device_.interfaces.push_back({d[kIfClass], d[kIfSubclass], d[kIfProtocol]});
      }
    } else if (d[1] == kDescEndpoint && len >= kEpMinLength) {
      const uint8_t address = d[kEpAddress];
      // The low two bits of bmAttributes give the transfer type. Addresses keep the IN bit, so
      // 0x81 and 0x01 are distinct entries.
      if ((d[kEpAttributes] & kTransferTypeMask) == kTransferIso) {
        iso_endpoints_.insert(address);
        iso_interfaces_[address] = interface;
      } else {
        other_endpoints_.insert(address);
      }
    }
    at += len;
  }
  ready_ = true;
  log_("device " + device_.busid + " ready for export: " + std::to_string(device_.interfaces.size()) + " interfaces, " +
       std::to_string(iso_endpoints_.size()) + " isochronous endpoints");
}

// Device records are decoded little-endian. Anything that is not a RET_SUBMIT of at least a full
// header goes only to the throttled outside lines.
void Exporter::device_record(std::span<const uint8_t> record) {
  if (record.size() < kUrbHeaderSize) {
    outside_.write(OutsideLine::kStrayReply, "a device record shorter than a header was dropped");
    return;
  }
  const UrbHeader h = decode_urb_header(record, ByteOrder::Little);
  if (h.command != kRetSubmit) {
    outside_.write(OutsideLine::kStrayReply,
                   "a device record with command " + std::to_string(h.command) + " was dropped");
    return;
  }
  // Evaluated before the reply is routed. Its result both silences the stray-reply line and
  // decides whether waiting OUT slots move up into the device's ring.
  const bool out_slot = out_slot_answered(h.seqnum);
  // An OUT slot of the device's ring whose request was already given up here is no surprise.
  if (!route_reply(h, record) && !out_slot) {
    outside_.write(OutsideLine::kStrayReply,
                   "a device reply to no outstanding request (seqnum " + std::to_string(h.seqnum) + ") was dropped");
  }
  // The answer freed a slot of the device's ring: the next waiting slot takes it.
  if (out_slot && !forward_out_slots()) end_importer();
}

void Exporter::end_importer() {
  // A failure while serving the device has nowhere to go but the importer's connection.
  finished_ = true;
  out_.clear();
}

// Returns true only for a seqnum that was abandoned, so route_reply counts the late reply as
// expected. This relies on abandoned_order_ holding every seqnum that abandoned_ holds.
bool Exporter::forget_abandoned(uint32_t device_seqnum) {
  if (abandoned_.erase(device_seqnum) == 0) return false;
  abandoned_order_.erase(std::find(abandoned_order_.begin(), abandoned_order_.end(), device_seqnum));
  return true;
}

// Returns false only when the seqnum is neither pending nor abandoned. The entry is copied out and
// erased before dispatch, so a handler that sends a new request adds its own entry to a map that
// no longer holds this one.
bool Exporter::route_reply(const UrbHeader& h, std::span<const uint8_t> record) {
  const auto it = pending_.find(h.seqnum);
  if (it == pending_.end()) {
    // An unlinked URB's or a left importer's: its late reply is not the importer's any more.
    return forget_abandoned(h.seqnum);
  }
  const Pending p = std::move(it->second);
  pending_.erase(it);
  const auto body = record.subspan(kUrbHeaderSize);
  // In the reply, word5 carries the status and word6 the actual length.
  const auto status = static_cast<int32_t>(h.word5);
  switch (p.kind) {
    case Kind::kInternal:
      // The body is capped by the device's actual length: with word6 of 18 and a 64-byte body,
      // internal_reply sees 18 bytes.
      internal_reply(p, status, body.first(std::min<std::size_t>(h.word6, body.size())));
      break;
    case Kind::kUrb:
      importer_reply(p, h, body);
      break;
    case Kind::kOutSlot:
      out_slot_reply(p, status);
      break;
    case Kind::kInSlot:
      if (!in_slot_reply(p, status, body, h.word6)) end_importer();
      break;
  }
  return true;
}

// Replies that arrive outside the imported phase are dropped. The answer carries the importer's
// own seqnum, not the device's.
void Exporter::importer_reply(const Pending& p, const UrbHeader& reply, std::span<const uint8_t> body) {
  if (phase_ != Phase::kImported) return;
  const int32_t status = static_cast<int32_t>(reply.word5);
  const uint32_t requested = p.cmd.word6;
  UrbHeader r;
  r.command = kRetSubmit;
  r.seqnum = p.cmd.seqnum;
  r.word5 = static_cast<uint32_t>(status);
  std::vector<uint8_t> data;
  if (p.cmd.direction == kDirIn) {
    // Takes the smallest of the three: a device claiming 64 bytes against a request for 18, with a
    // 64-byte body, gives 18.
    const std::size_t n = std::min<std::size_t>({reply.word6, requested, body.size()});
    data.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    r.word6 = static_cast<uint32_t>(n);
  } else {
    // A control OUT's data stage went to the device whole when it answers success; it reports 0.
    r.word6 = status == 0 && p.cmd.ep == 0 ? requested : std::min(reply.word6, requested);
  }
  std::vector<uint8_t> bytes;
  // The importer's wire format is big-endian.
  encode_urb_header(r, ByteOrder::Big, bytes);
  bytes.insert(bytes.end(), data.begin(), data.end());
  emit(std::move(bytes));
}

}  // namespace busdriver
