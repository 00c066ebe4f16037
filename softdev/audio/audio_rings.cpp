#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zelto::softdev {

namespace {

constexpr std::size_t kSampleBytes = 2;
// A stereo frame of 16-bit samples; capture keeps its first sample (the first channel).
constexpr std::size_t kStereoFrameBytes = 2 * kSampleBytes;
constexpr uint16_t kMonoChannels = 1;
constexpr uint16_t kStereoChannels = 2;

// The slot an index names, and the index that follows it (runs 0..16, slot 0 follows slot 15).
std::size_t slot_of(int16_t index) { return static_cast<std::size_t>(index) % kRingSlots; }
int16_t after(std::size_t slot) { return static_cast<int16_t>(slot + 1); }

std::size_t slot_length(int16_t length) { return length > 0 ? static_cast<std::size_t>(length) : 0; }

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

// The first sample of every stereo frame, at most `len` bytes.
std::size_t write_first_channel(uint8_t* dst, std::size_t len, const uint8_t* src, std::size_t src_bytes) {
  std::size_t out = 0;
  for (std::size_t i = 0; i + kStereoFrameBytes <= src_bytes && out < len; i += kStereoFrameBytes) {
    const std::size_t n = std::min(kSampleBytes, len - out);
    std::memcpy(dst + out, src + i, n);
    out += n;
  }
  return out;
}

}  // namespace

int pb_ring_read(uint8_t* dst, std::size_t len, int mode) {
  SoftDevice& sd = soft_device();
  const std::size_t s = slot_of(sd.pb_read_index);
  PlaybackSlot& slot = sd.pb_ring[s];
  if (slot.in_use == 0) {
    if (dst != nullptr) std::memset(dst, 0, len);
    return -1;
  }
  if (dst != nullptr) {
    const std::size_t have = slot_length(slot.length);
    const std::size_t written = mode == kPbReadMono ? std::min(have, len) : write_doubled(dst, len, slot.data, have);
    if (mode == kPbReadMono) std::memcpy(dst, slot.data, written);
    // A short slot must not leave the previous period's samples behind it in the device buffer.
    std::memset(dst + written, 0, len - written);
  }
  sd.pb_read_index = after(s);
  try {
    sd.isoch_out_done_head.push_back(ConsumedSlotNotice{static_cast<uint32_t>(s)});
  } catch (const std::bad_alloc&) {
    // Without its notice the slot would never be acknowledged and stay taken for ever: free it
    // now; the host's request then goes unanswered, which its own time-out covers.
    slot.in_use = 0;
  }
  return static_cast<int>(s);
}

std::size_t cp_ring_read(uint8_t* dst, std::size_t len) {
  SoftDevice& sd = soft_device();
  const std::size_t s = slot_of(sd.cp_read_index);
  CaptureSlot& slot = sd.cp_ring[s];
  if (slot.full == 0) {
    std::memset(dst, 0, len);
    return len;
  }
  const std::size_t have = slot_length(slot.length);
  std::size_t written = 0;
  if (slot.channels == kStereoChannels) {
    written = write_first_channel(dst, len, slot.data, have);
  } else if (slot.channels == kMonoChannels) {
    written = std::min(have, len);
    std::memcpy(dst, slot.data, written);
  }
  slot.full = 0;
  slot.channels = 0;
  sd.cp_read_index = after(s);
  return written;
}

void cp_ring_write(const uint8_t* src, std::size_t n, uint16_t channels) {
  SoftDevice& sd = soft_device();
  const std::size_t s = slot_of(sd.cp_write_index);
  CaptureSlot& slot = sd.cp_ring[s];
  const std::size_t stored = std::min(n, kCaptureSlotBytes);
  if (src != nullptr) {
    std::memcpy(slot.data, src, stored);
  } else {
    std::memset(slot.data, 0, stored);
  }
  slot.length = static_cast<int16_t>(stored);
  slot.channels = channels;
  slot.full = 1;
  sd.cp_write_index = after(s);
}

std::size_t pb_ring_drop_unplayed() {
  SoftDevice& sd = soft_device();
  std::size_t dropped = 0;
  // A slot read but not yet acknowledged is still in use; its notice is what tells it apart from a
  // slot never read. At most one full turn of the ring.
  while (dropped < kRingSlots) {
    const std::size_t s = slot_of(sd.pb_read_index);
    const bool noticed = std::any_of(sd.isoch_out_done_head.begin(), sd.isoch_out_done_head.end(),
                                     [s](const ConsumedSlotNotice& n) { return n.slot == s; });
    if (sd.pb_ring[s].in_use == 0 || noticed) break;
    pb_ring_read(nullptr, 0, kPbReadMono);
    ++dropped;
  }
  return dropped;
}

void cp_ring_drop_unread() {
  SoftDevice& sd = soft_device();
  std::fill(std::begin(sd.cp_ring), std::end(sd.cp_ring), CaptureSlot{});
  sd.cp_read_index = sd.cp_write_index;
}

bool isoch_in_request_waiting() { return !soft_device().isoch_in_req_head.empty(); }

void reset_audio_rings() {
  SoftDevice& sd = soft_device();
  {
    const auto guard = sd.lock_pb_ring();
    sd.pb_write_index = 0;
    sd.pb_read_index = 0;
    std::fill(std::begin(sd.pb_ring), std::end(sd.pb_ring), PlaybackSlot{});
    sd.isoch_out_done_head.clear();
  }
  {
    const auto guard = sd.lock_cp_ring();
    std::fill(std::begin(sd.cp_ring), std::end(sd.cp_ring), CaptureSlot{});
    sd.isoch_in_req_head.clear();
  }
}

}  // namespace zelto::softdev
