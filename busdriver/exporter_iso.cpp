// The isochronous half of the export: the importer's URBs regrouped into the device's 10 ms slots.
#include <algorithm>

#include "busdriver/exporter.h"
#include "busdriver/exporter_shared.h"

namespace busdriver {

namespace {

constexpr uint8_t kEndpointNumberMask = 0x0F;

uint32_t total_length(const std::vector<IsoPacket>& packets) {
  uint32_t sum = 0;
  for (const auto& q : packets) sum += q.length;
  return sum;
}

}  // namespace

std::size_t Exporter::in_flight() const {
  std::size_t n = iso_urbs_.size();
  for (const auto& [seq, p] : pending_) {
    if (p.kind == Kind::kUrb) ++n;
  }
  return n;
}

Exporter::Held Exporter::held() const {
  Held h;
  h.device_requests = pending_.size() + abandoned_.size();
  h.out_slots_at_device = out_at_device_.size();
  for (const auto& [address, s] : out_streams_) h.out_slots_waiting += s.waiting.size();
  h.urbs = in_flight();
  return h;
}

bool Exporter::seqnum_in_use(uint32_t seqnum) const {
  if (iso_urbs_.count(seqnum) != 0) return true;
  for (const auto& [seq, p] : pending_) {
    if (p.kind == Kind::kUrb && p.cmd.seqnum == seqnum) return true;
  }
  return false;
}

bool Exporter::iso_submit(const UrbHeader& h, std::span<const uint8_t> record, std::vector<IsoPacket>&& packets) {
  const uint8_t address = endpoint_address(h.ep, h.direction);
  IsoUrb& u = iso_urbs_[h.seqnum];
  u.cmd = h;
  u.packets = std::move(packets);
  if (h.direction == kDirIn) {
    InStream& in = in_streams_[address];
    in.waiting.push_back(h.seqnum);
    in.streaming = true;
    return serve_in(address);
  }
  const auto data = record.subspan(kUrbHeaderSize, h.word6);
  OutStream& s = out_streams_[address];
  s.last_ms = clock_();
  s.order.push_back(h.seqnum);
  for (const auto& q : u.packets) {
    OutSlot& f = s.filling;
    f.data.insert(f.data.end(), data.begin() + q.offset, data.begin() + q.offset + q.length);
    ++f.packets;
    ++s.position;
    if (!f.parts.empty() && f.parts.back().seqnum == h.seqnum) {
      ++f.parts.back().packets;
    } else {
      f.parts.push_back({h.seqnum, 1});
    }
    if (f.packets == kSlotPackets && !close_out_slot(address)) return false;
  }
  u.end = s.position;
  complete_out(address);
  return true;
}

void Exporter::complete_out(uint8_t address) {
  // Completions keep the order of submission. A URB is done once no more than kOutLeadPackets of
  // the stream up to its last packet wait for the device's acknowledgement. Waiting for every one
  // of them would stall a host that keeps fewer packets in flight than a slot and a half and
  // submits more only on a completion (the kernel's audio driver: two or three URBs of six): the
  // URB whose packets straddle two slots would wait for a slot that only its successors can fill.
  OutStream& s = out_streams_[address];
  while (!s.order.empty()) {
    auto it = iso_urbs_.find(s.order.front());
    if (it != iso_urbs_.end()) {
      if (it->second.end > s.acked + kOutLeadPackets) break;
      complete_iso(it->second, it->second.status, {});
      iso_urbs_.erase(it);
    }
    s.order.pop_front();
  }
}

bool Exporter::close_out_slot(uint8_t address) {
  OutStream& s = out_streams_[address];
  if (s.filling.packets == 0) return true;
  s.filling.end = s.position;
  s.filling.waiting_since_ms = clock_();
  s.waiting.push_back(std::move(s.filling));
  s.filling = OutSlot{};
  if (!forward_out_slots()) return false;
  if (s.waiting.size() > kMaxOutSlotsWaiting) {
    return fail("more than " + std::to_string(kMaxOutSlotsWaiting) + " isochronous OUT slots waiting for the device");
  }
  return true;
}

bool Exporter::forward_out_slots() {
  for (auto& [address, s] : out_streams_) {
    while (!s.waiting.empty() && out_at_device_.size() < kOutSlotsAtDevice) {
      OutSlot slot = std::move(s.waiting.front());
      s.waiting.pop_front();
      if (!send_out_slot(address, std::move(slot))) return false;
    }
  }
  return true;
}

bool Exporter::send_out_slot(uint8_t address, OutSlot&& slot) {
  UrbHeader d;
  d.command = kCmdSubmit;
  d.seqnum = next_device_seqnum_++;
  d.direction = kDirOut;
  d.ep = address & kEndpointNumberMask;
  d.word6 = static_cast<uint32_t>(slot.data.size());
  d.number_of_packets = slot.packets;
  std::vector<uint8_t> out;
  out.reserve(kUrbHeaderSize + slot.data.size());
  encode_urb_header(d, ByteOrder::Big, out);
  out.insert(out.end(), slot.data.begin(), slot.data.end());
  Pending p;
  p.kind = Kind::kOutSlot;
  p.address = address;
  p.parts = std::move(slot.parts);
  p.end = slot.end;
  p.sent_ms = clock_();
  pending_[d.seqnum] = std::move(p);
  if (!to_device_(std::move(out))) {
    pending_.erase(d.seqnum);
    return fail("the device cannot take requests");
  }
  // The device's patience is counted from the first request it holds.
  if (out_at_device_.empty()) out_answered_ms_ = clock_();
  out_at_device_.push_back(d.seqnum);
  return true;
}

bool Exporter::out_slot_answered(uint32_t device_seqnum) {
  const auto at = std::find(out_at_device_.begin(), out_at_device_.end(), device_seqnum);
  if (at == out_at_device_.end()) return false;
  // The device answers its OUT requests in the order it took them: one sent before this one and
  // still unanswered was dropped (its ring was full) and never will be.
  const std::vector<uint32_t> dropped(out_at_device_.begin(), at);
  out_at_device_.erase(out_at_device_.begin(), at + 1);
  out_answered_ms_ = clock_();
  if (!dropped.empty()) {
    outside_.write(OutsideLine::kOutDropped,
                   "the device dropped " + std::to_string(dropped.size()) + " isochronous OUT request(s) unanswered");
  }
  for (uint32_t seq : dropped) write_off(seq);
  return true;
}

void Exporter::write_off(uint32_t device_seqnum) {
  // Its URBs complete as those of a slot the device gives up unplayed: as if it had answered.
  if (const auto it = pending_.find(device_seqnum); it != pending_.end()) {
    const Pending p = std::move(it->second);
    pending_.erase(it);
    out_slot_reply(p, 0);
    return;
  }
  forget_abandoned(device_seqnum);
}

void Exporter::drop_unlinked(OutStream& s, uint32_t seqnum) {
  // Whether a slot still carries packets of a URB not unlinked (also of one already completed).
  const auto still_wanted = [seqnum](OutSlot& slot) {
    bool wanted = false;
    for (auto& part : slot.parts) {
      if (part.seqnum == seqnum) part.unlinked = true;
      wanted = wanted || !part.unlinked;
    }
    return wanted;
  };
  std::erase_if(s.waiting, [&](OutSlot& slot) { return !still_wanted(slot); });
  if (!still_wanted(s.filling)) s.filling = OutSlot{};
}

void Exporter::give_up_waiting(uint8_t address) {
  OutStream& s = out_streams_[address];
  if (s.waiting.empty()) return;
  s.acked = std::max(s.acked, s.waiting.back().end);
  s.waiting.clear();
  complete_out(address);
}

void Exporter::out_slot_reply(const Pending& p, int32_t status) {
  auto found = out_streams_.find(p.address);
  if (found == out_streams_.end()) return;
  found->second.acked = std::max(found->second.acked, p.end);
  if (status != 0) {
    for (const auto& part : p.parts) {
      if (auto it = iso_urbs_.find(part.seqnum); it != iso_urbs_.end()) it->second.status = status;
    }
  }
  complete_out(p.address);
}

bool Exporter::serve_in(uint8_t address) {
  InStream& s = in_streams_[address];
  while (!s.waiting.empty()) {
    auto it = iso_urbs_.find(s.waiting.front());
    if (it == iso_urbs_.end()) {
      s.waiting.pop_front();
      continue;
    }
    const uint32_t need = total_length(it->second.packets);
    if (s.buffer.size() < need) break;
    complete_iso(it->second, 0, std::span<const uint8_t>(s.buffer).first(need));
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + need);
    iso_urbs_.erase(it);
    s.waiting.pop_front();
  }
  return ask_in_slots(address);
}

bool Exporter::ask_in_slots(uint8_t address) {
  InStream& s = in_streams_[address];
  if (!s.streaming) return true;
  if (s.open == 0 || s.slot_bytes == 0) {
    // One slot of the device: ten packets of the size the importer asks for (at least its URB).
    for (uint32_t seq : s.waiting) {
      const auto it = iso_urbs_.find(seq);
      if (it == iso_urbs_.end()) continue;
      const uint32_t packet = it->second.packets.front().length;
      s.slot_bytes = std::max(total_length(it->second.packets), std::min(kMaxTransferLength, packet * kSlotPackets));
      break;
    }
  }
  // The audio held for the importer and the slots asked for stay within one largest URB's worth:
  // a host that stops reading without saying so does not keep the device's periods flowing into
  // the driver, and no answer ever finds the driver without room for it.
  const auto room_for_one_more = [&s] {
    return s.buffer.size() + (s.open + 1) * static_cast<std::size_t>(s.slot_bytes) <= kMaxTransferLength;
  };
  while (s.slot_bytes != 0 && s.open < kInSlotsAtDevice && room_for_one_more()) {
    UrbHeader d;
    d.command = kCmdSubmit;
    d.seqnum = next_device_seqnum_++;
    d.direction = kDirIn;
    d.ep = address & kEndpointNumberMask;
    d.word6 = s.slot_bytes;
    d.number_of_packets = kSlotPackets;
    std::vector<uint8_t> out;
    encode_urb_header(d, ByteOrder::Big, out);
    Pending p;
    p.kind = Kind::kInSlot;
    p.address = address;
    pending_[d.seqnum] = std::move(p);
    if (!to_device_(std::move(out))) {
      pending_.erase(d.seqnum);
      return fail("the device cannot take requests");
    }
    ++s.open;
  }
  return true;
}

void Exporter::stop_in_stream(InStream& s) {
  // The slots still asked for stay open at the device (it has no unlink): their answers until the
  // stream starts again are dropped, later ones carry the next stream's audio.
  s.streaming = false;
  s.buffer.clear();
}

bool Exporter::in_slot_reply(const Pending& p, int32_t status, std::span<const uint8_t> body, uint32_t actual) {
  auto found = in_streams_.find(p.address);
  if (found == in_streams_.end()) return true;
  InStream& s = found->second;
  if (s.open > 0) --s.open;
  if (status != 0) {
    // The slot failed: the oldest waiting URB carries the failure, and the next slot is asked for
    // only when the importer submits again, so that no loop of requests follows.
    while (!s.waiting.empty()) {
      auto it = iso_urbs_.find(s.waiting.front());
      s.waiting.pop_front();
      if (it == iso_urbs_.end()) continue;
      complete_iso(it->second, status, {});
      iso_urbs_.erase(it);
      break;
    }
    return true;
  }
  if (!s.streaming) return true;
  // The data, then the device's ten descriptors (which describe nothing the importer needs).
  const std::size_t descriptors = static_cast<std::size_t>(kDeviceIsoDescriptors) * kIsoDescriptorSize;
  const std::size_t room = body.size() > descriptors ? body.size() - descriptors : 0;
  const std::size_t n = std::min<std::size_t>(actual, room);
  if (s.buffer.size() + n <= kMaxTransferLength) s.buffer.insert(s.buffer.end(), body.begin(), body.begin() + n);
  return serve_in(p.address);
}

void Exporter::complete_iso(const IsoUrb& u, int32_t status, std::span<const uint8_t> in_data) {
  if (phase_ != Phase::kImported) return;
  UrbHeader r;
  r.command = kRetSubmit;
  r.seqnum = u.cmd.seqnum;
  r.word5 = static_cast<uint32_t>(status);
  r.start_frame = u.cmd.start_frame;
  r.number_of_packets = static_cast<uint32_t>(u.packets.size());
  std::vector<uint8_t> descriptors;
  uint32_t total = 0;
  for (const auto& q : u.packets) {
    IsoPacket a = q;
    a.status = 0;
    a.actual_length = status == 0 ? q.length : 0;
    if (u.cmd.direction == kDirIn && status == 0 && total + a.actual_length > in_data.size()) a.actual_length = 0;
    total += a.actual_length;
    encode_iso_packet(a, ByteOrder::Big, descriptors);
  }
  r.word6 = total;
  std::vector<uint8_t> bytes;
  encode_urb_header(r, ByteOrder::Big, bytes);
  // IN data goes packed: the packets' bytes back to back, as many as their actual lengths.
  if (u.cmd.direction == kDirIn) bytes.insert(bytes.end(), in_data.begin(), in_data.begin() + total);
  bytes.insert(bytes.end(), descriptors.begin(), descriptors.end());
  emit(std::move(bytes));
}

bool Exporter::tick() {
  const uint64_t now = clock_();
  for (auto& [address, s] : out_streams_) {
    if (s.filling.packets > 0 && now - s.last_ms >= kStreamPausedMs && !close_out_slot(address)) return false;
  }
  give_up_unanswered(now);
  give_up_stale_waiting(now);
  return true;
}

void Exporter::give_up_unanswered(uint64_t now) {
  // The device's silence counts from its last answer, or from when it was given the request.
  std::size_t given_up = 0;
  for (uint32_t seq : out_at_device_) {
    const auto it = pending_.find(seq);
    if (it == pending_.end()) continue;  // given up before, or a left importer's
    if (now - std::max(it->second.sent_ms, out_answered_ms_) < kOutAnswerPatienceMs) break;  // later ones too
    const Pending p = std::move(it->second);
    pending_.erase(it);
    out_slot_reply(p, 0);
    ++given_up;
  }
  if (given_up != 0) {
    outside_.write(OutsideLine::kOutGivenUp, "the device answered none of its " + std::to_string(given_up) +
                                                 " isochronous OUT requests in " +
                                                 std::to_string(kOutAnswerPatienceMs) + " ms; they are given up");
  }
}

void Exporter::give_up_stale_waiting(uint64_t now) {
  for (auto& [address, s] : out_streams_) {
    std::size_t given_up = 0;
    while (!s.waiting.empty() && now - s.waiting.front().waiting_since_ms >= kOutAnswerPatienceMs) {
      s.acked = std::max(s.acked, s.waiting.front().end);
      s.waiting.pop_front();
      ++given_up;
    }
    if (given_up == 0) continue;
    outside_.write(OutsideLine::kOutGivenUp, std::to_string(given_up) +
                                                 " isochronous OUT slot(s) found no room at the device in " +
                                                 std::to_string(kOutAnswerPatienceMs) + " ms; given up unplayed");
    complete_out(address);
  }
}

std::optional<uint64_t> Exporter::deadline() const {
  std::optional<uint64_t> d;
  const auto consider = [&d](uint64_t due) {
    if (!d || due < *d) d = due;
  };
  for (const auto& [address, s] : out_streams_) {
    if (s.filling.packets > 0) consider(s.last_ms + kStreamPausedMs);
    if (!s.waiting.empty()) consider(s.waiting.front().waiting_since_ms + kOutAnswerPatienceMs);
  }
  // The oldest request at the device that a URB still waits for.
  for (uint32_t seq : out_at_device_) {
    if (const auto it = pending_.find(seq); it != pending_.end()) {
      consider(std::max(it->second.sent_ms, out_answered_ms_) + kOutAnswerPatienceMs);
      break;
    }
  }
  return d;
}

}  // namespace busdriver
