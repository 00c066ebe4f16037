#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"

#include <mutex>
#include <new>

namespace zelto::softdev {

void queue_hid_request(uint16_t type, uint16_t code, uint32_t value) {
  SoftDevice& sd = soft_device();
  const auto guard = sd.lock_hid_req();
  try {
    sd.hid_req_head.push_back(HidRequest{type, code, value});
  } catch (const std::bad_alloc&) {
    // Without memory the request is lost: the UC client simply gets no report for it.
  }
}

}  // namespace zelto::softdev
