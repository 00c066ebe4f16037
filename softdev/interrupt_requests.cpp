#include <mutex>
#include <new>

#include "common/log.h"
#include "common/shared_lists.h"
#include "softdev/request_handlers.h"

// The request stays unanswered here: the interrupt endpoint thread decides what it carries and
// the link loop replies once it is handed over.
int process_interrupt_in_requests(const UsbRequest& r) {
  {
    std::lock_guard<std::mutex> guard(intr_in_req_lock);
    try {
      intr_in_req_head.push_back(PendingInterruptRequest{r.header, {}, 0, false});
    } catch (const std::bad_alloc&) {
      return 0;  // without memory the request never gets an answer
    }
  }
  log_msg(ZELTO_DBG_VDBG, "added intr in req seq num %d\n", static_cast<int>(r.header.seqnum));
  return 0;
}
