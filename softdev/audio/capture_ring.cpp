/*
 * Stores microphone blocks in a fixed ring of slots under one mutex and hands them to waiting
 * isochronous IN requests, stereo cut to its first channel. Writers go through write_next, which
 * fills the slot at the write index and moves on, overwriting an unread block. Readers go through
 * read_next, which needs the next slot full and, at a stream's start, lead_slots_ more full behind
 * it; otherwise they get silence. The request queue shares the lock, so a request and its block
 * are checked or taken together.
 */
#include "softdev/audio/capture_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zelto::softdev {

namespace {

constexpr std::size_t kSampleBytes = 2;
// A stereo frame of 16-bit samples; capture keeps its first sample (the first channel).
constexpr std::size_t kStereoFrameBytes = 2 * kSampleBytes;
// The channel counts read_next delivers; any other stored count yields no bytes.
constexpr uint16_t kMonoChannels = 1;
constexpr uint16_t kStereoChannels = 2;

// The first sample of every stereo frame, at most `len` bytes.
std::size_t write_first_channel(uint8_t* dst, std::size_t len, const uint8_t* src, std::size_t src_bytes) {
  std::size_t out = 0;
  // Only whole frames are read: with src_bytes 10 and len 4, frames at 0 and 4 give 4 bytes and
  // the two trailing bytes are ignored.
  for (std::size_t i = 0; i + kStereoFrameBytes <= src_bytes && out < len; i += kStereoFrameBytes) {
    const std::size_t n = std::min(kSampleBytes, len - out);
    std::memcpy(dst + out, src + i, n);
    out += n;
  }
  return out;
}

}  // namespace

void CaptureRing::cp_ring_write(const uint8_t* src, std::size_t n, uint16_t channels) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  write_next(src, n, channels);
}

bool CaptureRing::cp_ring_write_if_requested(const uint8_t* src, std::size_t n, uint16_t channels) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  // The check and the store share one hold, so the waiting request cannot be served in between.
  if (isoch_in_req_head.empty()) return false;
  write_next(src, n, channels);
  return true;
}

void CaptureRing::write_next(const uint8_t* src, std::size_t n, uint16_t channels) {
  const std::size_t s = ring_slot(cp_write_index);
  CaptureSlot& slot = slots_[s];
  // Cut to a slot: n 3000 stores 1968 bytes, which also fits the int16 length.
  const std::size_t stored = std::min(n, kCaptureSlotBytes);
  if (src != nullptr) {
    std::memcpy(slot.data, src, stored);
  } else {
    std::memset(slot.data, 0, stored);
  }
  slot.length = static_cast<int16_t>(stored);
  slot.channels = channels;
  slot.full = 1;
  cp_write_index = ring_index_after(s);
}

std::size_t CaptureRing::cp_ring_read(uint8_t* dst, std::size_t len) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  return read_next(dst, len);
}

void CaptureRing::keep_lead(std::size_t slots) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  // Capped at kRingSlots - 1 because full_slots_ahead never counts past kRingSlots, so lead_slots_
  // + 1 full slots stay reachable and a stream can start.
  lead_slots_ = std::min(slots, kRingSlots - 1);
}

std::size_t CaptureRing::full_slots_ahead() const {
  // Counts the run of full slots from the read index on, stopping at the first empty one.
  std::size_t n = 0;
  while (n < kRingSlots && slots_[ring_slot(static_cast<int16_t>(cp_read_index + n))].full != 0) ++n;
  return n;
}

std::size_t CaptureRing::read_next(uint8_t* dst, std::size_t len) {
  const std::size_t s = ring_slot(cp_read_index);
  CaptureSlot& slot = slots_[s];
  // With lead_slots_ 2, a stream's first read needs the read slot and two more full; after one
  // block is delivered, one full slot suffices.
  const std::size_t needed = awaiting_lead_ ? lead_slots_ + 1 : 1;
  if (slot.full == 0 || full_slots_ahead() < needed) {
    std::memset(dst, 0, len);
    // Returns len, not 0, so the reply carries a whole period of silence.
    return len;
  }
  awaiting_lead_ = false;
  const std::size_t have = ring_slot_length(slot.length);
  std::size_t written = 0;
  if (slot.channels == kStereoChannels) {
    written = write_first_channel(dst, len, slot.data, have);
  } else if (slot.channels == kMonoChannels) {
    written = std::min(have, len);
    std::memcpy(dst, slot.data, written);
  }
  // Consumed even when its channel count delivered nothing, so the ring moves on.
  slot.full = 0;
  slot.channels = 0;
  cp_read_index = ring_index_after(s);
  return written;
}

bool CaptureRing::isoch_in_request_waiting() const {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  return !isoch_in_req_head.empty();
}

bool CaptureRing::queue_in_request(const UsbipRequestHeader& header, std::size_t max_waiting) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  // With the default bound, the largest size_t, only memory can refuse a request.
  if (isoch_in_req_head.size() >= max_waiting) return false;
  try {
    isoch_in_req_head.push_back(PendingIsoInRequest{header});
  } catch (const std::bad_alloc&) {
    return false;  // nothing was queued, so nothing is left half-done
  }
  return true;
}

void CaptureRing::cp_ring_drop_unread() {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  std::fill(std::begin(slots_), std::end(slots_), CaptureSlot{});
  // Unread blocks are skipped by moving the read index, not the write index, so writers carry on
  // where they were.
  cp_read_index = cp_write_index;
  awaiting_lead_ = true;
}

void CaptureRing::reset_keeping_indexes() {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  std::fill(std::begin(slots_), std::end(slots_), CaptureSlot{});
  isoch_in_req_head.clear();
  // Re-armed so the next session's first read waits for its lead again.
  awaiting_lead_ = true;
}

void CaptureRing::clear_requests() {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  isoch_in_req_head.clear();
}

CaptureSlot CaptureRing::slot(std::size_t s) const {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  return slots_[s % kRingSlots];
}

RingIndexes CaptureRing::indexes() const {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  return {cp_write_index, cp_read_index};
}

std::vector<PendingIsoInRequest> CaptureRing::waiting_requests() const {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  return {isoch_in_req_head.begin(), isoch_in_req_head.end()};
}

void CaptureRing::set_indexes(const RingIndexes& placed) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  cp_write_index = placed.write_index;
  cp_read_index = placed.read_index;
}

void CaptureRing::drop_oldest_request() {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  if (!isoch_in_req_head.empty()) isoch_in_req_head.pop_front();
}

}  // namespace zelto::softdev
