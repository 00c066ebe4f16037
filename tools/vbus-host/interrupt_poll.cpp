/*
 * Keeps a chosen number of interrupt IN requests queued on one endpoint through Transfers. start
 * fills the queue. Each successful reply counts a report or an empty reply, passes reports to
 * on_report and, while running, queues the next request. A failed reply stops polling and hands
 * its status to on_failure.
 */
#include "interrupt_poll.h"

#include <algorithm>

namespace vbus {

namespace {
constexpr uint8_t kEndpointNumberMask = 0x0F;
constexpr uint32_t kInterruptInterval = 1;  // the endpoint's bInterval of 1 ms (full speed)
}  // namespace

void InterruptPoll::start(uint8_t endpoint, unsigned outstanding, uint16_t length) {
  endpoint_ = endpoint & kEndpointNumberMask;
  length_ = length;
  running_ = true;
  while (in_flight_ < outstanding) {
    const unsigned before = in_flight_;
    submit_one();
    // A zero seqnum from submit leaves in_flight_ unchanged, so the loop ends instead of spinning
    // when a submission fails.
    if (in_flight_ == before) break;
  }
}

void InterruptPoll::submit_one() {
  SubmitRequest r;
  r.direction = kUsbipDirIn;
  r.ep = endpoint_;
  r.transfer_buffer_length = length_;
  r.interval = kInterruptInterval;
  const uint32_t seqnum = transfers_.submit(std::move(r), [this](const SubmitReply& reply) {
    --in_flight_;
    if (reply.status != 0) {
      // A failed interrupt transfer halts the endpoint; the host stops polling it.
      running_ = false;
      if (on_failure) on_failure(reply.status);
      return;
    }
    const std::size_t n = std::min<std::size_t>(reply.actual_length, reply.data.size());
    if (n == 0) {
      ++empty_replies_;
    } else {
      ++reports_;
      if (on_report) on_report(reply.seqnum, reply.data.first(n));
    }
    if (running_) submit_one();
  });
  if (seqnum != 0) ++in_flight_;
}

}  // namespace vbus
