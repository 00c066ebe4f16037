#include "common/log.h"
#include "common/log_throttle.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

// A request within the bound stays unanswered here: the interrupt endpoint thread decides what it
// carries and the link loop replies once it is handed over.
int process_interrupt_in_requests(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  const InterruptRequestAdded added = s.device.interrupt_requests.add_within(r.header, kMaxPendingInterruptRequests);
  // Without memory the request never gets an answer.
  if (added.outcome == InterruptRequestAdded::OutOfMemory) return 0;
  const std::size_t waiting = added.waiting;
  if (added.outcome == InterruptRequestAdded::Added) {
    log_msg(ZELTO_DBG_VDBG, "added intr in req seq num %d\n", static_cast<int>(r.header.seqnum));
    return 0;
  }
  // Refused at once, written with no lock held, so that the host's request does not wait for ever.
  uint64_t left_out = 0;
  // A host that keeps asking past the bound does so as fast as it likes: throttled.
  if (s.device.link_lines.interrupt_refusal.admit(&left_out)) {
    LOG_ERR("intr in req seq num %d refused: %zu requests wait already (%llu more refused unlogged)\n",
            static_cast<int>(r.header.seqnum), waiting, static_cast<unsigned long long>(left_out));
  }
  if (!send_endpoint_status_reply(w, r, kUsbipStatusNoRoom)) LOG_ERR("Write dev failed\n");
  return 0;
}

}  // namespace zelto::softdev
