// The export's importer side: the usbipd handshake, then every URB checked before it reaches the
// device, and unlinks answered here.
#include <algorithm>
#include <cstring>

#include "busdriver/exporter.h"
#include "busdriver/exporter_shared.h"

namespace busdriver {

namespace {

// USB standard requests (USB 2.0, chapter 9).
constexpr uint8_t kRequestTypeIn = 0x80;
constexpr uint8_t kRequestTypeInterfaceOut = 0x01;
constexpr uint8_t kSetInterface = 11;
constexpr uint32_t kMaxEndpointNumber = 15;

}  // namespace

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
  if (phase_ == Phase::kImported) {
    const std::size_t unanswered = held().device_requests;
    outside_.write(OutsideLine::kImporterLeft, "importer " + peer_ + " left" +
                                                   (unanswered == 0 ? std::string()
                                                                    : " with " + std::to_string(unanswered) +
                                                                          " request(s) to the device unanswered"));
  }
  phase_ = Phase::kNone;
  in_.clear();
  out_.clear();
  finished_ = false;
  overrun_ = false;
}

bool Exporter::fail(const std::string& reason) {
  outside_.write(OutsideLine::kProtocolFault, "closing the connection of " + peer_ + ": " + reason);
  return false;
}

void Exporter::emit(std::vector<uint8_t>&& bytes) {
  if (out_.size() + bytes.size() > kMaxImporterBacklog) {
    if (!overrun_)
      outside_.write(OutsideLine::kSlowImporter, "importer " + peer_ + " does not read its replies; dropping it");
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
    outside_.write(OutsideLine::kDeviceList,
                   "device list asked by " + peer_ + ": " + std::to_string(list.size()) + " device(s)");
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
    outside_.write(OutsideLine::kImportRefused, "import of \"" + escaped_for_log(busid) + "\" by " + peer_ +
                                                    " refused: " + (ready_ ? "no such device" : "no device ready"));
    emit(encode_import_reply(nullptr));
    finished_ = true;
    return true;
  }
  outside_.write(OutsideLine::kImport, "import of " + escaped_for_log(busid) + " by " + peer_);
  emit(encode_import_reply(&device_));
  phase_ = Phase::kImported;
  return urbs();
}

std::optional<bool> Exporter::endpoint_kind(uint32_t ep, uint32_t direction) const {
  if (ep == 0) return false;
  const uint8_t address = endpoint_address(ep, direction);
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
  // go before its interface changes the alternate setting (the stream stops), never to a stream
  // already closed. What still waits for room at the device then would reach a closed stream: it
  // is given up unplayed, as the device gives up the slots it has not played. Another interface's
  // change leaves the stream alone: a short slot there would pad the running audio with silence.
  // A microphone stream whose interface changes stops: nothing of its audio opens the next one.
  if (h.ep == 0 && h.setup[kSetupType] == kRequestTypeInterfaceOut && h.setup[kSetupRequest] == kSetInterface) {
    const auto on_interface = [this, &h](uint8_t address) {
      const auto it = iso_interfaces_.find(address);
      return it != iso_interfaces_.end() && it->second == h.setup[kSetupIndex];
    };
    for (auto& [address, stream] : out_streams_) {
      if (!on_interface(address)) continue;
      if (!close_out_slot(address)) return false;
      give_up_waiting(address);
    }
    for (auto& [address, stream] : in_streams_) {
      if (on_interface(address)) stop_in_stream(stream);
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
    const uint8_t address = endpoint_address(iso->second.cmd.ep, iso->second.cmd.direction);
    iso_urbs_.erase(iso);
    if (auto s = in_streams_.find(address); s != in_streams_.end()) {
      // A host unlinks its URBs when it stops capturing: the audio the driver holds is of that
      // capture, and the stream stops with the last of its URBs.
      auto& w = s->second.waiting;
      w.erase(std::remove(w.begin(), w.end(), target), w.end());
      s->second.buffer.clear();
      if (w.empty()) stop_in_stream(s->second);
    }
    // Its packets not yet sent never are, when no other URB shares their slot; the URBs behind
    // it may have been waiting only for it.
    if (auto out = out_streams_.find(address); out != out_streams_.end()) {
      drop_unlinked(out->second, target);
      complete_out(address);
    }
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
