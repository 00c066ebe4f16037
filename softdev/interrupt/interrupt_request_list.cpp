/*
 * Keeps pending interrupt IN requests in arrival order under one mutex that each member takes for
 * its whole body. A record enters unanswered through add_within, is filled and marked by
 * hand_over, and leaves through take_handed_over, or else through clear or drop_oldest. The lock
 * is released between oldest_unanswered and hand_over, so hand_over looks the seqnum up again and
 * reports false when clear ran in between.
 */
#include "softdev/interrupt/interrupt_request_list.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zelto::softdev {

// The bound counts every record, handed-over ones included: with a bound of 8 and 8 records, the
// result is Full with waiting 8, and nothing is added.
InterruptRequestAdded InterruptRequests::add_within(const UsbipRequestHeader& header, std::size_t bound) {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  InterruptRequestAdded added;
  added.waiting = intr_in_req_head.size();
  if (added.waiting >= bound) {
    added.outcome = InterruptRequestAdded::Full;
    return added;
  }
  try {
    intr_in_req_head.push_back(PendingInterruptRequest{header, {}, 0, false});
  } catch (const std::bad_alloc&) {
    added.outcome = InterruptRequestAdded::OutOfMemory;
  }
  return added;
}

// The scan runs from the front, so the first unanswered record is the oldest by arrival.
std::optional<uint32_t> InterruptRequests::oldest_unanswered() const {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  const auto it = std::find_if(intr_in_req_head.begin(), intr_in_req_head.end(),
                               [](const PendingInterruptRequest& p) { return !p.handed_over; });
  if (it == intr_in_req_head.end()) return std::nullopt;
  return it->header.seqnum;
}

bool InterruptRequests::hand_over(uint32_t seqnum, const InputReport& report, uint16_t report_ready) {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  // Only unanswered records match, so a record already handed over is never overwritten; with a
  // repeated seqnum the oldest unanswered one is filled.
  const auto it = std::find_if(intr_in_req_head.begin(), intr_in_req_head.end(), [&](const PendingInterruptRequest& p) {
    return !p.handed_over && p.header.seqnum == seqnum;
  });
  if (it == intr_in_req_head.end()) return false;
  std::memcpy(it->report, report, sizeof it->report);
  it->report_ready = report_ready;
  it->handed_over = true;
  return true;
}

std::optional<PendingInterruptRequest> InterruptRequests::take_handed_over() {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  // The first handed-over record is taken even when older unanswered ones stand before it; it is
  // copied out, then erased.
  const auto it = std::find_if(intr_in_req_head.begin(), intr_in_req_head.end(),
                               [](const PendingInterruptRequest& r) { return r.handed_over; });
  if (it == intr_in_req_head.end()) return std::nullopt;
  PendingInterruptRequest taken = *it;
  intr_in_req_head.erase(it);
  return taken;
}

void InterruptRequests::clear() {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  intr_in_req_head.clear();
}

void InterruptRequests::push_back(const PendingInterruptRequest& request) {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  intr_in_req_head.push_back(request);
}

std::vector<PendingInterruptRequest> InterruptRequests::snapshot() const {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  return {intr_in_req_head.begin(), intr_in_req_head.end()};
}

std::size_t InterruptRequests::size() const {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  return intr_in_req_head.size();
}

void InterruptRequests::drop_oldest() {
  std::lock_guard<std::mutex> guard(intr_in_req_lock);
  // An empty list is left alone.
  if (!intr_in_req_head.empty()) intr_in_req_head.pop_front();
}

}  // namespace zelto::softdev
