#pragma once
// The two audio ring buffers between the link thread and the audio threads of the active mode,
// each an object that owns its lock (softdev/soft_device.h holds them):
//   pb_ring: the UC client's speaker audio, one isochronous OUT request per slot, read by the
//            render thread; the link thread acknowledges a request only after its slot was read
//            (PlaybackRing, softdev/audio/playback_ring.h).
//   cp_ring: microphone audio for the UC client, one block per slot, written by the capture side
//            and read by the link thread into the pending isochronous IN replies (CaptureRing,
//            softdev/audio/capture_ring.h).
// What the two share: the slots, their count (common/audio_ring_slots.h) and the indexes that walk
// them.
#include <cstddef>
#include <cstdint>

#include "common/audio_ring_slots.h"
#include "common/usbip_header.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

inline constexpr std::size_t kPlaybackSlotBytes = 4000;
inline constexpr std::size_t kCaptureSlotBytes = 1968;

struct PlaybackSlot {
  uint8_t in_use = 0;
  int16_t length = 0;
  uint8_t data[kPlaybackSlotBytes] = {};
  UsbipRequestHeader header{};  // the stored request, for its acknowledgement
};

struct CaptureSlot {
  uint8_t full = 0;
  int16_t length = 0;
  uint8_t data[kCaptureSlotBytes] = {};
  uint16_t channels = 0;  // 1 mono, 2 stereo (first channel delivered); other counts deliver nothing
};

// Output channel mode of pb_ring_read: 1 copies the mono samples as they are; any other value
// writes every sample twice (left and right of a stereo frame).
inline constexpr int kPbReadMono = 1;
inline constexpr int kPbReadStereo = 2;

// Where a ring writes and reads next. An index runs 0..16: after slot 15 it is 16, which names
// slot 0 as 0 does.
struct RingIndexes {
  int16_t write_index = 0;
  int16_t read_index = 0;
};

// The slot an index names, and the index that follows a slot.
inline std::size_t ring_slot(int16_t index) { return static_cast<std::size_t>(index) % kRingSlots; }
inline int16_t ring_index_after(std::size_t slot) { return static_cast<int16_t>(slot + 1); }
// A slot's stored length in bytes (none when it holds a negative one).
inline std::size_t ring_slot_length(int16_t length) { return length > 0 ? static_cast<std::size_t>(length) : 0; }

// Link thread start: both playback indexes 0, both rings zeroed, both hand-over lists emptied
// (each under its lock); the capture indexes run on across sessions.
class SoftDevice;
void reset_audio_rings(SoftDevice& sd);

}  // namespace zelto::softdev
