/*
 * Defines the global GRUU hand-over and the heartbeat and sign-in flags, and a queue_hid_request
 * that appends under hid_req_lock.
 */
#include "softdev/hid_queue.h"

#include <mutex>

GruuHandover gruu_handover;
std::atomic<uint32_t> hb_missed_ticks{0};
std::atomic<int> hb_seen{0};
std::atomic<int> reconnecting{0};
std::atomic<int> signin_pending{0};
std::atomic<int> signin_window{0};

void queue_hid_request(uint16_t type, uint16_t code, uint32_t value) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  hid_req_head.push_back(HidRequest{type, code, value});
}
