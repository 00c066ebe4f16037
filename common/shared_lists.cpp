/*
 * Defines the four shared request lists, the lock that guards each, and a readiness flag.
 * create_shared_locks_and_lists empties each list under its own lock and only then raises the
 * flag. delete_shared_locks only lowers the flag and leaves the lists as they are.
 */
#include "common/shared_lists.h"

std::mutex cp_ring_lock;
std::mutex pb_ring_lock;
std::mutex intr_in_req_lock;
std::mutex hid_req_lock;

std::deque<ConsumedSlotNotice> isoch_out_done_head;
std::deque<PendingIsoInRequest> isoch_in_req_head;
std::deque<PendingInterruptRequest> intr_in_req_head;
std::deque<HidRequest> hid_req_head;

std::atomic<bool> shared_locks_created{false};

void create_shared_locks_and_lists() {
  {
    // The playback-slot notices are guarded by the playback lock, and the capture requests below
    // by the capture lock.
    std::lock_guard<std::mutex> g(pb_ring_lock);
    isoch_out_done_head.clear();
  }
  {
    std::lock_guard<std::mutex> g(cp_ring_lock);
    isoch_in_req_head.clear();
  }
  {
    std::lock_guard<std::mutex> g(intr_in_req_lock);
    intr_in_req_head.clear();
  }
  {
    std::lock_guard<std::mutex> g(hid_req_lock);
    hid_req_head.clear();
  }
  shared_locks_created.store(true);
}

void delete_shared_locks() { shared_locks_created.store(false); }
