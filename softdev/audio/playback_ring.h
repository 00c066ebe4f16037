#pragma once
// The playback ring (pb_ring): the UC client's speaker audio, one isochronous OUT request per
// slot, stored by the link thread and read by the render thread of the active mode, with the
// notices of the slots a render period has read (isoch_out_done_head), from which the link thread
// acknowledges each request and frees its slot. pb_ring_lock guards the slots, both indexes and
// the notices. Each member takes it for itself and lets go before it returns; what must happen in
// one hold happens in one member, so no caller ever holds the lock.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/request_queue.h"
#include "common/shared_lists.h"
#include "common/usbip_header.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

class PlaybackRing {
 public:
  PlaybackRing() = default;
  PlaybackRing(const PlaybackRing&) = delete;
  PlaybackRing& operator=(const PlaybackRing&) = delete;

  // Link thread: stores an isochronous OUT request with its samples (cut to a slot) in the next
  // slot. False, and nothing stored, when that slot still waits for its acknowledgement: every
  // slot is taken.
  bool store_out_request(const UsbipRequestHeader& header, std::span<const uint8_t> samples);

  // Render side: reads the next stored slot into `dst` (at most `len` bytes; `dst` may be null
  // when there is no output device) and queues its consumed-slot notice. Returns the slot number,
  // or -1 (and `len` zero bytes in `dst`) when the next slot is not filled. The rest of `dst`
  // behind a shorter slot is zero-filled.
  int pb_ring_read(uint8_t* dst, std::size_t len, int mode);
  // As pb_ring_read, with the indexes the read left behind, seen in the same hold.
  int pb_ring_read(uint8_t* dst, std::size_t len, int mode, RingIndexes& left);

  // Link thread: takes the oldest consumed-slot notice and frees its slot; returns the request
  // stored with it, for its acknowledgement. None when no notice waits.
  std::optional<UsbipRequestHeader> free_consumed_slot();

  // Speaker stop: every stored slot that no render period has read is given up unplayed, each as
  // if a period had read it (its notice queued), so that its request is still acknowledged.
  // Returns the number of slots given up.
  std::size_t pb_ring_drop_unplayed();

  // Link thread start: both indexes 0, every slot emptied, the notices dropped.
  void reset();
  // Drops the consumed-slot notices and nothing else.
  void clear_notices();

  // Whether the next store finds its slot free.
  bool has_room() const;
  // For whoever must look at or set up the ring: a slot as a copy, the indexes, the waiting
  // notices oldest first, and the indexes placed.
  PlaybackSlot slot(std::size_t s) const;
  RingIndexes indexes() const;
  std::vector<ConsumedSlotNotice> consumed_notices() const;
  void set_indexes(const RingIndexes& placed);

 private:
  int read_next(uint8_t* dst, std::size_t len, int mode);  // with pb_ring_lock held

  mutable std::mutex pb_ring_lock;                       // guards everything below
  PlaybackSlot slots_[kRingSlots];                       // under pb_ring_lock
  int16_t pb_write_index = 0;                            // under pb_ring_lock
  int16_t pb_read_index = 0;                             // under pb_ring_lock
  RequestQueue<ConsumedSlotNotice> isoch_out_done_head;  // under pb_ring_lock
};

}  // namespace zelto::softdev
