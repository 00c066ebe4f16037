#pragma once
// The interrupt IN requests of the UC client waiting for their input report, with the lock that
// guards them: the link thread adds each as it arrives and takes the answered ones back, the
// interrupt endpoint thread fills the oldest unanswered one. Each member takes intr_in_req_lock
// for itself and lets go before it returns, so no caller ever holds it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/request_queue.h"
#include "common/shared_lists.h"
#include "common/usbip_header.h"
#include "softdev/hid/hid_input_reports.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

// How a new request fared against the bound on the waiting ones.
struct InterruptRequestAdded {
  enum Outcome { Added, Full, OutOfMemory };
  Outcome outcome = Added;
  std::size_t waiting = 0;  // requests waiting before this one
};

class InterruptRequests {
 public:
  InterruptRequests() = default;
  InterruptRequests(const InterruptRequests&) = delete;
  InterruptRequests& operator=(const InterruptRequests&) = delete;

  // Queues a request unanswered, unless `bound` requests wait already.
  InterruptRequestAdded add_within(const UsbipRequestHeader& header, std::size_t bound);
  // The seqnum of the oldest request not yet handed over; none when every one is.
  std::optional<uint32_t> oldest_unanswered() const;
  // Fills the request `seqnum` with its answer and hands it over at once, so the link thread never
  // sees a half-filled one. Returns false when it is no longer waiting (the list was emptied).
  bool hand_over(uint32_t seqnum, const InputReport& report, uint16_t report_ready);
  // Takes the oldest handed-over request off the list.
  std::optional<PendingInterruptRequest> take_handed_over();
  // Drops every request waiting for its answer.
  void clear();

  // A record as it stands, and the whole list as a copy, for whoever must set up or look at it.
  void push_back(const PendingInterruptRequest& request);
  std::vector<PendingInterruptRequest> snapshot() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The oldest request leaves the list unanswered.
  void drop_oldest();

 private:
  mutable std::mutex intr_in_req_lock;                     // guards intr_in_req_head
  RequestQueue<PendingInterruptRequest> intr_in_req_head;  // under intr_in_req_lock
};

}  // namespace zelto::softdev
