#pragma once
// The two audio ring buffers between the link thread and the audio threads of the active mode.
//   pb_ring: the UC client's speaker audio, one isochronous OUT request per slot, read by the
//            render thread; the link thread acknowledges a request only after its slot was read.
//   cp_ring: microphone audio for the UC client, one block per slot, written by the capture side
//            and read by the link thread into the pending isochronous IN replies.
// pb_ring_lock guards pb_ring, its indexes and isoch_out_done_head; cp_ring_lock guards cp_ring,
// its indexes and isoch_in_req_head (softdev/soft_device.h). No lock is held with another.
#include <cstddef>
#include <cstdint>

#include "common/shared_lists.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

inline constexpr std::size_t kRingSlots = 16;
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

// Render side, with pb_ring_lock held: reads the next stored slot into `dst` (at most `len`
// bytes; `dst` may be null when there is no output device) and queues its consumed-slot notice.
// Returns the slot number, or -1 (and `len` zero bytes in `dst`) when the next slot is not filled.
// The rest of `dst` behind a shorter slot is zero-filled.
int pb_ring_read(uint8_t* dst, std::size_t len, int mode);

// Link thread, with cp_ring_lock held: the next capture slot into `dst` (at most `len` bytes).
// Returns the bytes written; an empty slot gives `len` zero bytes.
std::size_t cp_ring_read(uint8_t* dst, std::size_t len);

// Capture writers, with cp_ring_lock held: stores `n` bytes of `src` (zeros when `src` is null)
// with their channel count in the next slot, overwriting a slot not yet read.
void cp_ring_write(const uint8_t* src, std::size_t n, uint16_t channels);

// Capture pacing, with cp_ring_lock held: whether an isochronous IN request is waiting.
bool isoch_in_request_waiting();

// Speaker stop, with pb_ring_lock held: every stored slot that no render period has read is given
// up unplayed, each as if a period had read it (its notice queued), so that its request is still
// acknowledged. Returns the number of slots given up.
std::size_t pb_ring_drop_unplayed();

// Microphone stop, with cp_ring_lock held: the capture audio not yet delivered is dropped and the
// read index moves up to the write index, so that the next stream starts with its own first block.
void cp_ring_drop_unread();

// Link thread start: both playback indexes 0, both rings zeroed, both hand-over lists emptied
// (each under its lock); the capture indexes run on across sessions.
void reset_audio_rings();

}  // namespace zelto::softdev
