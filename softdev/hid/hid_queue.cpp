/*
 * Hands a HID request to the soft device's request queue, which appends it at the tail under its
 * lock.
 */
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"

namespace zelto::softdev {

void queue_hid_request(SoftDevice& sd, uint16_t type, uint16_t code, uint32_t value) {
  sd.hid_requests.queue(HidRequest{type, code, value});
}

}  // namespace zelto::softdev
