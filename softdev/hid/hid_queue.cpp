#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"

namespace zelto::softdev {

void queue_hid_request(uint16_t type, uint16_t code, uint32_t value) {
  soft_device().hid_requests.queue(HidRequest{type, code, value});
}

}  // namespace zelto::softdev
