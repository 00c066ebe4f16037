#pragma once
// The capture ring (cp_ring): microphone audio for the UC client, one block per slot, written by
// the capture side of the active mode and read by the link thread into the replies of the
// isochronous IN requests waiting for them (isoch_in_req_head). cp_ring_lock guards the slots,
// both indexes and the waiting requests. Each member takes it for itself and lets go before it
// returns; what must happen in one hold happens in one member, so no caller ever holds the lock.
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

// A waiting isochronous IN request taken for its reply, and the capture bytes read into it.
struct ServedInRequest {
  UsbipRequestHeader header{};
  std::size_t delivered = 0;
};

class CaptureRing {
 public:
  CaptureRing() = default;
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  // Capture writers: stores `n` bytes of `src` (zeros when `src` is null) with their channel
  // count in the next slot, overwriting a slot not yet read.
  void cp_ring_write(const uint8_t* src, std::size_t n, uint16_t channels);
  // As cp_ring_write, only while an isochronous IN request waits (seen in the same hold); returns
  // whether the block was stored.
  bool cp_ring_write_if_requested(const uint8_t* src, std::size_t n, uint16_t channels);

  // The next capture slot into `dst` (at most `len` bytes). Returns the bytes written; an empty
  // slot gives `len` zero bytes, and so does the start of a stream until its lead is there.
  std::size_t cp_ring_read(uint8_t* dst, std::size_t len);

  // A writer that runs on a clock of its own (the phone's, in playback mode) asks for `slots`
  // blocks of lead: each stream's first block is delivered only once `slots` more wait behind
  // it, so a block that comes a little after the read that wants it is still in time. Without
  // that lead a stream starts at whatever phase the two clocks happen to have, and the first
  // block that comes late by more than that phase leaves a period of silence in the audio. A
  // block that comes late after all gives silence once and the lead grows by that period.
  // 0 (the default): a block is delivered as soon as it is stored.
  void keep_lead(std::size_t slots);

  // Capture pacing: whether an isochronous IN request is waiting.
  bool isoch_in_request_waiting() const;
  // Link thread: an isochronous IN request waits for its block, unless `max_waiting` requests wait
  // already (or there is no memory): then nothing is queued and the result is false.
  bool queue_in_request(const UsbipRequestHeader& header, std::size_t max_waiting = kUnboundedRequests);
  static constexpr std::size_t kUnboundedRequests = static_cast<std::size_t>(-1);
  // Link thread: takes the oldest waiting request and reads the next capture slot into the part
  // of its reply `audio_for(header)` names (a std::span<uint8_t>), both in one hold, so that the
  // request and the block it is answered with leave the ring together. None when no request waits.
  template <typename AudioFor>
  std::optional<ServedInRequest> serve_in_request(AudioFor&& audio_for) {
    std::lock_guard<std::mutex> guard(cp_ring_lock);
    if (isoch_in_req_head.empty()) return std::nullopt;
    ServedInRequest served{isoch_in_req_head.front().header, 0};
    isoch_in_req_head.pop_front();
    const std::span<uint8_t> audio = audio_for(served.header);
    served.delivered = read_next(audio.data(), audio.size());
    return served;
  }

  // Microphone stop: the capture audio not yet delivered is dropped and the read index moves up
  // to the write index, so that the next stream starts with its own first block.
  void cp_ring_drop_unread();

  // Link thread start: every slot emptied and the waiting requests dropped; the indexes run on
  // across sessions.
  void reset_keeping_indexes();
  // Drops the waiting requests and nothing else.
  void clear_requests();

  // For whoever must look at or set up the ring: a slot as a copy, the indexes, the waiting
  // requests oldest first, the indexes placed, and the oldest request gone unanswered.
  CaptureSlot slot(std::size_t s) const;
  RingIndexes indexes() const;
  std::vector<PendingIsoInRequest> waiting_requests() const;
  void set_indexes(const RingIndexes& placed);
  void drop_oldest_request();

 private:
  std::size_t read_next(uint8_t* dst, std::size_t len);                   // with cp_ring_lock held
  std::size_t full_slots_ahead() const;                                   // with cp_ring_lock held
  void write_next(const uint8_t* src, std::size_t n, uint16_t channels);  // with cp_ring_lock held

  mutable std::mutex cp_ring_lock;                      // guards everything below
  CaptureSlot slots_[kRingSlots];                       // under cp_ring_lock
  int16_t cp_write_index = 0;                           // under cp_ring_lock
  int16_t cp_read_index = 0;                            // under cp_ring_lock
  RequestQueue<PendingIsoInRequest> isoch_in_req_head;  // under cp_ring_lock
  std::size_t lead_slots_ = 0;                          // under cp_ring_lock
  bool awaiting_lead_ = true;                           // under cp_ring_lock: no block of the stream read yet
};

}  // namespace zelto::softdev
