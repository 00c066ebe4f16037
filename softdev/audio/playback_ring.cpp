#include "softdev/audio/playback_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zelto::softdev {

namespace {

constexpr std::size_t kSampleBytes = 2;

// Mono samples written as stereo frames (each sample as left and right), at most `len` bytes.
std::size_t write_doubled(uint8_t* dst, std::size_t len, const uint8_t* src, std::size_t src_bytes) {
  std::size_t out = 0;
  for (std::size_t i = 0; i + kSampleBytes <= src_bytes && out < len; i += kSampleBytes) {
    for (std::size_t copy = 0; copy < 2 && out < len; ++copy) {
      const std::size_t n = std::min(kSampleBytes, len - out);
      std::memcpy(dst + out, src + i, n);
      out += n;
    }
  }
  return out;
}

}  // namespace

bool PlaybackRing::store_out_request(const UsbipRequestHeader& header, std::span<const uint8_t> samples) {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  const std::size_t s = ring_slot(pb_write_index);
  PlaybackSlot& slot = slots_[s];
  if (slot.in_use != 0) return false;
  const std::size_t stored = std::min(samples.size(), kPlaybackSlotBytes);
  std::memcpy(slot.data, samples.data(), stored);
  slot.length = static_cast<int16_t>(stored);
  pb_write_index = ring_index_after(s);
  slot.header = header;
  slot.in_use = 1;
  return true;
}

int PlaybackRing::pb_ring_read(uint8_t* dst, std::size_t len, int mode) {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  return read_next(dst, len, mode);
}

int PlaybackRing::pb_ring_read(uint8_t* dst, std::size_t len, int mode, RingIndexes& left) {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  const int slot = read_next(dst, len, mode);
  left = RingIndexes{pb_write_index, pb_read_index};
  return slot;
}

int PlaybackRing::read_next(uint8_t* dst, std::size_t len, int mode) {
  const std::size_t s = ring_slot(pb_read_index);
  PlaybackSlot& slot = slots_[s];
  if (slot.in_use == 0) {
    if (dst != nullptr) std::memset(dst, 0, len);
    return -1;
  }
  if (dst != nullptr) {
    const std::size_t have = ring_slot_length(slot.length);
    const std::size_t written = mode == kPbReadMono ? std::min(have, len) : write_doubled(dst, len, slot.data, have);
    if (mode == kPbReadMono) std::memcpy(dst, slot.data, written);
    // A short slot must not leave the previous period's samples behind it in the device buffer.
    std::memset(dst + written, 0, len - written);
  }
  pb_read_index = ring_index_after(s);
  try {
    isoch_out_done_head.push_back(ConsumedSlotNotice{static_cast<uint32_t>(s)});
  } catch (const std::bad_alloc&) {
    // Without its notice the slot would never be acknowledged and stay taken for ever: free it
    // now; the host's request then goes unanswered, which its own time-out covers.
    slot.in_use = 0;
  }
  return static_cast<int>(s);
}

std::optional<UsbipRequestHeader> PlaybackRing::free_consumed_slot() {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  if (isoch_out_done_head.empty()) return std::nullopt;
  const uint32_t s = isoch_out_done_head.front().slot;
  isoch_out_done_head.pop_front();
  PlaybackSlot& consumed = slots_[s % kRingSlots];
  consumed.in_use = 0;
  return consumed.header;
}

std::size_t PlaybackRing::pb_ring_drop_unplayed() {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  std::size_t dropped = 0;
  // A slot read but not yet acknowledged is still in use; its notice is what tells it apart from a
  // slot never read. At most one full turn of the ring.
  while (dropped < kRingSlots) {
    const std::size_t s = ring_slot(pb_read_index);
    const bool noticed = std::any_of(isoch_out_done_head.begin(), isoch_out_done_head.end(),
                                     [s](const ConsumedSlotNotice& n) { return n.slot == s; });
    if (slots_[s].in_use == 0 || noticed) break;
    read_next(nullptr, 0, kPbReadMono);
    ++dropped;
  }
  return dropped;
}

void PlaybackRing::reset() {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  pb_write_index = 0;
  pb_read_index = 0;
  std::fill(std::begin(slots_), std::end(slots_), PlaybackSlot{});
  isoch_out_done_head.clear();
}

void PlaybackRing::clear_notices() {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  isoch_out_done_head.clear();
}

bool PlaybackRing::has_room() const {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  return slots_[ring_slot(pb_write_index)].in_use == 0;
}

PlaybackSlot PlaybackRing::slot(std::size_t s) const {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  return slots_[s % kRingSlots];
}

RingIndexes PlaybackRing::indexes() const {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  return {pb_write_index, pb_read_index};
}

std::vector<ConsumedSlotNotice> PlaybackRing::consumed_notices() const {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  return {isoch_out_done_head.begin(), isoch_out_done_head.end()};
}

void PlaybackRing::set_indexes(const RingIndexes& placed) {
  std::lock_guard<std::mutex> guard(pb_ring_lock);
  pb_write_index = placed.write_index;
  pb_read_index = placed.read_index;
}

}  // namespace zelto::softdev
