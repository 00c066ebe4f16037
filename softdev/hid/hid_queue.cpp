#include "softdev/hid/hid_queue.h"

#include <mutex>
#include <new>

GruuHandover gruu_handover;
std::atomic<uint32_t> hb_missed_ticks{0};
std::atomic<int> hb_seen{0};
std::atomic<int> reconnecting{0};
std::atomic<int> signin_pending{0};
std::atomic<int> signin_window{0};
std::atomic<int32_t> sfb_client_state{SFB_STATE_UNKNOWN};
std::atomic<int> sfb_probe_count{0};

void queue_hid_request(uint16_t type, uint16_t code, uint32_t value) {
  std::lock_guard<std::mutex> guard(hid_req_lock);
  try {
    hid_req_head.push_back(HidRequest{type, code, value});
  } catch (const std::bad_alloc&) {
    // Without memory the request is lost: the UC client simply gets no report for it.
  }
}
