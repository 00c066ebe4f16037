#include "busdriver/exporter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace busdriver {

namespace {

// USB standard requests and descriptors (USB 2.0, chapter 9).
constexpr uint8_t kRequestTypeDeviceIn = 0x80;
constexpr uint8_t kRequestTypeIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kRequestTypeInterfaceOut = 0x01;
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;
constexpr uint16_t kDeviceDescriptorLength = 18;
constexpr uint16_t kConfigHeaderLength = 9;
constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferIso = 1;
constexpr uint32_t kMaxEndpointNumber = 15;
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
// Offsets in the setup packet.
constexpr std::size_t kSetupType = 0;
constexpr std::size_t kSetupRequest = 1;
constexpr std::size_t kSetupValue = 2;
constexpr std::size_t kSetupLength = 6;
// What the device list says about the bus the device sits on.
constexpr uint32_t kBusNumber = 1;
constexpr const char* kDevicePathPrefix = "/sys/devices/platform/zelto-vbus/usb1/1-";

// Room for "0x" and eight hex digits.
constexpr std::size_t kHexTextSize = 16;

std::string hex(uint32_t v) {
  char text[kHexTextSize];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

}  // namespace

Exporter::Exporter(ToDevice to_device, Log log, Clock clock)
    : to_device_(std::move(to_device)), log_(std::move(log)), clock_(std::move(clock)) {}

// ---- device side ----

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

void Exporter::link_up() {
  if (!plugged_ || ready_) return;
  for (const auto& [seq, p] : pending_) {
    if (p.kind == Kind::kInternal) return;
  }
  request_descriptor(Step::kDeviceDescriptor, kDescDevice, kDeviceDescriptorLength);
}

void Exporter::unplugged() {
  if (plugged_) log_("device on port " + std::to_string(plugged_->port) + " unplugged");
  plugged_.reset();
  ready_ = false;
  pending_.clear();
  iso_urbs_.clear();
  out_streams_.clear();
  in_streams_.clear();
  abandoned_.clear();
  abandoned_order_.clear();
  iso_endpoints_.clear();
  other_endpoints_.clear();
  if (phase_ != Phase::kNone) {
    // The importer sees the device leave when its connection ends.
    finished_ = true;
    out_.clear();
  }
}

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

void Exporter::internal_reply(const Pending& p, int32_t status, std::span<const uint8_t> data) {
  if (!plugged_) return;
  if (status != 0 || data.empty()) {
    log_("the device did not give its descriptors (status " + std::to_string(status) + "); it is not exported");
    return;
  }
  switch (p.step) {
    case Step::kDeviceDescriptor: {
      if (data.size() < kDeviceDescriptorLength || data[1] != kDescDevice) {
        log_("the device descriptor is malformed; the device is not exported");
        return;
      }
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
      if (total < kConfigHeaderLength) {
        log_("the configuration's total length is too small; the device is not exported");
        return;
      }
      request_descriptor(Step::kConfiguration, kDescConfiguration, total);
      return;
    }
    case Step::kConfiguration: break;
  }
  if (data.size() < kConfigHeaderLength || data[1] != kDescConfiguration) {
    log_("the configuration descriptor is malformed; the device is not exported");
    return;
  }
  const auto& dd = device_descriptor_;
  device_.cls = dd[kDevClass];
  device_.subclass = dd[kDevSubclass];
  device_.protocol = dd[kDevProtocol];
  device_.vendor = get_le16(dd, kDevVendor);
  device_.product = get_le16(dd, kDevProduct);
  device_.bcd_device = get_le16(dd, kDevBcd);
  device_.configurations = dd[kDevConfigurations];
  device_.configuration_value = data[kCfgValue];
  device_.interfaces.clear();
  std::set<uint8_t> seen;
  std::size_t at = 0;
  while (at + 2 <= data.size()) {
    const std::size_t len = data[at];
    if (len < 2 || at + len > data.size()) break;
    const auto d = data.subspan(at, len);
    if (d[1] == kDescInterface && len >= kIfMinLength && d[kIfAlternate] == 0 && seen.insert(d[kIfNumber]).second) {
      device_.interfaces.push_back({d[kIfClass], d[kIfSubclass], d[kIfProtocol]});
    } else if (d[1] == kDescEndpoint && len >= kEpMinLength) {
      const uint8_t address = d[kEpAddress];
      if ((d[kEpAttributes] & kTransferTypeMask) == kTransferIso) iso_endpoints_.insert(address);
      else other_endpoints_.insert(address);
    }
    at += len;
  }
  ready_ = true;
  log_("device " + device_.busid + " ready for export: " + std::to_string(device_.interfaces.size()) +
       " interfaces, " + std::to_string(iso_endpoints_.size()) + " isochronous endpoints");
}

void Exporter::device_record(std::span<const uint8_t> record) {
  if (record.size() < kUrbHeaderSize) {
    log_("a device record shorter than a header was dropped");
    return;
  }
  const UrbHeader h = decode_urb_header(record, ByteOrder::Little);
  if (h.command != kRetSubmit) {
    log_("a device record with command " + std::to_string(h.command) + " was dropped");
    return;
  }
  const auto it = pending_.find(h.seqnum);
  if (it == pending_.end()) {
    if (abandoned_.erase(h.seqnum) != 0) {
      abandoned_order_.erase(std::find(abandoned_order_.begin(), abandoned_order_.end(), h.seqnum));
      return;  // the URB was unlinked: its late reply is not the importer's any more
    }
    log_("a device reply to no outstanding request (seqnum " + std::to_string(h.seqnum) + ") was dropped");
    return;
  }
  const Pending p = std::move(it->second);
  pending_.erase(it);
  const auto body = record.subspan(kUrbHeaderSize);
  const auto status = static_cast<int32_t>(h.word5);
  switch (p.kind) {
    case Kind::kInternal: internal_reply(p, status, body.first(std::min<std::size_t>(h.word6, body.size()))); break;
    case Kind::kUrb: importer_reply(p, h, body); break;
    case Kind::kOutSlot: out_slot_reply(p, status); break;
    case Kind::kInSlot:
      // A failure here has nowhere to go but the importer's connection.
      if (!in_slot_reply(p, status, body, h.word6)) {
        finished_ = true;
        out_.clear();
      }
      break;
  }
}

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
    const std::size_t n = std::min<std::size_t>({reply.word6, requested, body.size()});
    data.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    r.word6 = static_cast<uint32_t>(n);
  } else {
    // A control OUT's data stage went to the device whole when it answers success; it reports 0.
    r.word6 = status == 0 && p.cmd.ep == 0 ? requested : std::min(reply.word6, requested);
  }
  std::vector<uint8_t> bytes;
  encode_urb_header(r, ByteOrder::Big, bytes);
  bytes.insert(bytes.end(), data.begin(), data.end());
  emit(std::move(bytes));
}

// ---- importer side ----

void Exporter::importer_opened(const std::string& peer, bool imported) {
  phase_ = imported ? Phase::kImported : Phase::kHandshake;
  peer_ = peer;
  in_.clear();
  out_.clear();
  finished_ = false;
  overrun_ = false;
  unlinks_in_a_row_ = 0;
  if (imported && ready_) log_("import of " + device_.busid + " by " + peer);
}

void Exporter::importer_closed() {
  // Whatever is still outstanding at the device is answered to nobody.
  std::vector<uint32_t> mine;
  for (const auto& [seq, p] : pending_) {
    if (p.kind != Kind::kInternal) mine.push_back(seq);
  }
  iso_urbs_.clear();
  out_streams_.clear();
  in_streams_.clear();
  for (uint32_t seq : mine) {
    pending_.erase(seq);
    abandon(seq);
  }
  if (phase_ == Phase::kImported) log_("importer " + peer_ + " left");
  phase_ = Phase::kNone;
  in_.clear();
  out_.clear();
  finished_ = false;
  overrun_ = false;
}

bool Exporter::fail(const std::string& reason) {
  log_("closing the connection of " + peer_ + ": " + reason);
  return false;
}

void Exporter::emit(std::vector<uint8_t>&& bytes) {
  if (out_.size() + bytes.size() > kMaxImporterBacklog) {
    if (!overrun_) log_("importer " + peer_ + " does not read its replies; dropping it");
    overrun_ = true;
    return;
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

bool Exporter::importer_input(std::span<const uint8_t> bytes) {
  if (phase_ == Phase::kNone || finished_) return true;  // nothing more is read from it
  // Parsing leaves at most one incomplete record behind.
  if (in_.size() > kMaxRecordSize) return fail("input runs ahead of its records");
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  return phase_ == Phase::kHandshake ? handshake() : urbs();
}

bool Exporter::handshake() {
  if (in_.size() < kOpHeaderSize) return true;
  const uint16_t version = get_be16(in_, 0);
  const uint16_t code = get_be16(in_, 2);
  if (version != kUsbipVersion) return fail("unknown protocol version " + hex(version));
  if (code == kOpReqDevlist) {
    in_.clear();
    std::vector<ExportedDevice> list;
    if (ready_) list.push_back(device_);
    log_("device list asked by " + peer_ + ": " + std::to_string(list.size()) + " device(s)");
    emit(encode_devlist_reply(list));
    finished_ = true;
    return true;
  }
  if (code != kOpReqImport) return fail("unknown request " + hex(code));
  if (in_.size() < kOpReqImportSize) return true;
  std::string busid(reinterpret_cast<const char*>(in_.data()) + kOpHeaderSize, kBusIdSize);
  busid.resize(std::strlen(busid.c_str()));
  const std::vector<uint8_t> rest(in_.begin() + kOpReqImportSize, in_.end());
  in_ = rest;
  if (!ready_ || busid != device_.busid) {
    log_("import of \"" + busid + "\" by " + peer_ + " refused: " + (ready_ ? "no such device" : "no device ready"));
    emit(encode_import_reply(nullptr));
    finished_ = true;
    return true;
  }
  log_("import of " + busid + " by " + peer_);
  emit(encode_import_reply(&device_));
  phase_ = Phase::kImported;
  return urbs();
}

std::optional<bool> Exporter::endpoint_kind(uint32_t ep, uint32_t direction) const {
  if (ep == 0) return false;
  const uint8_t address = static_cast<uint8_t>(ep | (direction == kDirIn ? kEndpointIn : 0));
  if (iso_endpoints_.count(address) != 0) return true;
  if (other_endpoints_.count(address) != 0) return false;
  return std::nullopt;
}

bool Exporter::urbs() {
  std::size_t at = 0;
  bool ok = true;
  while (ok && in_.size() - at >= kUrbHeaderSize) {
    const auto view = std::span<const uint8_t>(in_).subspan(at);
    const UrbHeader h = decode_urb_header(view, ByteOrder::Big);
    if (h.command == kCmdUnlink) {
      unlink(h);
      at += kUrbHeaderSize;
      if (++unlinks_in_a_row_ > kMaxUnlinksInARow) ok = fail("a flood of unlinks");
      continue;
    }
    if (h.command != kCmdSubmit) {
      ok = fail("unknown command " + std::to_string(h.command));
      break;
    }
    if (h.direction != kDirIn && h.direction != kDirOut) {
      ok = fail("wrong direction " + std::to_string(h.direction));
      break;
    }
    if (h.ep > kMaxEndpointNumber) {
      ok = fail("endpoint " + std::to_string(h.ep) + " out of range");
      break;
    }
    if (h.word6 > kMaxTransferLength) {
      ok = fail("transfer length " + std::to_string(h.word6) + " too large");
      break;
    }
    const auto kind = endpoint_kind(h.ep, h.direction);
    if (!kind) {
      ok = fail("no endpoint " + std::to_string(h.ep) + (h.direction == kDirIn ? " IN" : " OUT") + " on the device");
      break;
    }
    const bool iso = *kind;
    if (iso && (h.number_of_packets == 0 || h.number_of_packets > kMaxIsoPackets)) {
      ok = fail("isochronous packet count " + std::to_string(h.number_of_packets));
      break;
    }
    if (h.ep == 0) {
      const bool setup_in = (h.setup[kSetupType] & kRequestTypeIn) != 0;
      const uint16_t wlength = get_le16(std::span<const uint8_t>(h.setup, kSetupSize), kSetupLength);
      if (wlength != 0 && setup_in != (h.direction == kDirIn)) {
        ok = fail("control transfer whose direction disagrees with its setup packet");
        break;
      }
      // The device reads a control OUT's data stage by the setup packet's length; a host's stack
      // never sends a buffer of another length.
      if (h.word6 != wlength) {
        ok = fail("control transfer length " + std::to_string(h.word6) + " differs from its setup packet's " +
                  std::to_string(wlength));
        break;
      }
    }
    const std::size_t need = kUrbHeaderSize + (h.direction == kDirOut ? h.word6 : 0) +
                             (iso ? static_cast<std::size_t>(h.number_of_packets) * kIsoDescriptorSize : 0);
    if (view.size() < need) break;  // the rest of the record is still on its way
    ok = submit(h, view.first(need), iso);
    at += need;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
  return ok;
}

bool Exporter::submit(const UrbHeader& h, std::span<const uint8_t> record, bool iso) {
  unlinks_in_a_row_ = 0;
  if (seqnum_in_use(h.seqnum)) return fail("seqnum " + std::to_string(h.seqnum) + " reused");
  if (in_flight() >= kMaxInFlight) return fail("more than " + std::to_string(kMaxInFlight) + " URBs in flight");
  Pending p;
  p.cmd = h;
  const std::size_t data_length = h.direction == kDirOut ? h.word6 : 0;
  if (iso) {
    std::vector<IsoPacket> packets;
    const auto descriptors = record.subspan(kUrbHeaderSize + data_length);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < h.number_of_packets; ++i) {
      const IsoPacket q = decode_iso_packet(descriptors.subspan(i * kIsoDescriptorSize), ByteOrder::Big);
      if (static_cast<uint64_t>(q.offset) + q.length > h.word6) return fail("isochronous packet beyond the buffer");
      sum += q.length;
      packets.push_back(q);
    }
    if (sum > h.word6) return fail("isochronous packets longer than the buffer");
    return iso_submit(h, record, std::move(packets));
  }
  // A stream's last packets may still wait in a partly filled slot after their URB completed; they
  // go before an alternate setting changes (the stream stops), never to a stream already closed.
  if (h.ep == 0 && h.setup[kSetupType] == kRequestTypeInterfaceOut && h.setup[kSetupRequest] == kSetInterface) {
    for (auto& [address, stream] : out_streams_) {
      if (!send_out_slot(address)) return false;
    }
  }
  UrbHeader d = h;
  d.seqnum = next_device_seqnum_++;
  d.devid = 0;
  std::vector<uint8_t> out;
  out.reserve(kUrbHeaderSize + data_length);
  encode_urb_header(d, ByteOrder::Big, out);
  out.insert(out.end(), record.begin() + kUrbHeaderSize,
             record.begin() + static_cast<std::ptrdiff_t>(kUrbHeaderSize + data_length));
  pending_[d.seqnum] = std::move(p);
  if (!to_device_(std::move(out))) {
    pending_.erase(d.seqnum);
    return fail("the device cannot take requests");
  }
  return true;
}

void Exporter::unlink(const UrbHeader& h) {
  const uint32_t target = h.word5;
  int32_t status = 0;
  if (const auto iso = iso_urbs_.find(target); iso != iso_urbs_.end()) {
    // Its data may still reach the device; its completion will not reach the importer.
    const uint8_t address = static_cast<uint8_t>(iso->second.cmd.ep | (iso->second.cmd.direction == kDirIn ? kEndpointIn : 0));
    iso_urbs_.erase(iso);
    if (auto s = in_streams_.find(address); s != in_streams_.end()) {
      auto& w = s->second.waiting;
      w.erase(std::remove(w.begin(), w.end(), target), w.end());
    }
    // The URBs behind it may have been waiting only for it.
    if (out_streams_.count(address) != 0) complete_out(address);
    status = kStatusConnReset;
  }
  for (auto it = pending_.begin(); status == 0 && it != pending_.end(); ++it) {
    if (it->second.kind == Kind::kUrb && it->second.cmd.seqnum == target) {
      const uint32_t device_seqnum = it->first;
      pending_.erase(it);
      abandon(device_seqnum);
      status = kStatusConnReset;
      break;
    }
  }
  UrbHeader r;
  r.command = kRetUnlink;
  r.seqnum = h.seqnum;
  r.word5 = static_cast<uint32_t>(status);
  std::vector<uint8_t> bytes;
  encode_urb_header(r, ByteOrder::Big, bytes);
  emit(std::move(bytes));
}

void Exporter::abandon(uint32_t device_seqnum) {
  if (abandoned_order_.size() >= kMaxAbandoned) {
    abandoned_.erase(abandoned_order_.front());
    abandoned_order_.pop_front();
  }
  abandoned_order_.push_back(device_seqnum);
  abandoned_.insert(device_seqnum);
}

}  // namespace busdriver
