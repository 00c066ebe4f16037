#pragma once
// The four locks and four lists that the soft USB device, the audio threads and the debug console
// share. The supervisor makes them usable once the bus driver is found and retires three of the
// locks after the last session; none is ever held together with another.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/usbip_header.h"

// A playback slot that a render thread has just consumed.
struct ConsumedSlotNotice {
  uint32_t slot = 0;
};

// An isochronous IN request waiting for a capture period.
struct PendingIsoInRequest {
  UsbipRequestHeader header{};
};

// An interrupt IN request of the UC client waiting for an input report.
struct PendingInterruptRequest {
  UsbipRequestHeader header{};
  uint8_t report[33] = {};
  uint16_t report_ready = 0;
  bool handed_over = false;
};

// One queued request for a HID input report.
struct HidRequest {
  uint16_t type = 0;
  uint16_t code = 0;
  uint32_t value = 0;
};

extern std::mutex cp_ring_lock;
extern std::mutex pb_ring_lock;
extern std::mutex intr_in_req_lock;
extern std::mutex hid_req_lock;

extern std::deque<ConsumedSlotNotice> isoch_out_done_head;    // under pb_ring_lock
extern std::deque<PendingIsoInRequest> isoch_in_req_head;     // under cp_ring_lock
extern std::deque<PendingInterruptRequest> intr_in_req_head;  // under intr_in_req_lock
extern std::deque<HidRequest> hid_req_head;                   // under hid_req_lock

// Whether the supervisor has made the locks usable (and not yet retired the three it retires).
extern std::atomic<bool> shared_locks_created;

// Supervisor: makes the locks usable and empties the four lists, in their order.
void create_shared_locks_and_lists();
// Supervisor teardown: retires cp_ring_lock, pb_ring_lock and intr_in_req_lock (hid_req_lock stays
// for the debug console).
void delete_shared_locks();
