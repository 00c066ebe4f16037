/*
 * Tracks the sequence number of each submitted USB/IP request with the callback waiting for it,
 * and feeds control requests through that one at a time. ControlPipe::queue adds a request and
 * starts it if none is in flight. A reply or a time-out ends the current request, calls its done
 * and issues the next. tick enforces the deadline, and forgetting the sequence number makes a late
 * reply find no owner.
 */
#include "usb_transfers.h"

namespace vbus {

namespace {
constexpr uint8_t kDirectionInBit = 0x80;
constexpr uint32_t kControlEndpoint = 0;
}  // namespace

void Transfers::restart(uint32_t next_seqnum) {
  pending_.clear();
  next_seqnum_ = next_seqnum;
}

// The number is used up even when the send fails; no handler is stored then, so nothing waits for
// it.
uint32_t Transfers::submit(SubmitRequest request, OnReply on_reply) {
  request.seqnum = next_seqnum_++;
  if (!send_(encode_submit(request))) return 0;
  pending_.emplace(request.seqnum, std::move(on_reply));
  return request.seqnum;
}

bool Transfers::reply(const SubmitReply& reply) {
  const auto it = pending_.find(reply.seqnum);
  if (it == pending_.end()) return false;
  // The handler is moved out and erased before it runs, so a handler that submits, forgets or
  // clears does not touch the entry in use.
  OnReply handler = std::move(it->second);
  pending_.erase(it);
  handler(reply);
  return true;
}

void ControlPipe::queue(ControlRequest request, uint64_t now_ms) {
  now_ms_ = now_ms;
  queue_.push_back(std::move(request));
  // Otherwise the request waits until the current one's reply or time-out calls issue.
  if (!current_) issue(now_ms);
}

void ControlPipe::issue(uint64_t now_ms) {
  while (!current_ && !queue_.empty()) {
    current_ = std::move(queue_.front());
    queue_.pop_front();
    SubmitRequest r;
    r.setup = current_->setup;
    // Bit 7 of bmRequestType picks the direction: an IN request asks for wLength bytes, an OUT
    // request sends its data stage, e.g. reading a 9-byte configuration header gives
    // transfer_buffer_length 9.
    const bool in = (r.setup.request_type & kDirectionInBit) != 0;
    r.direction = in ? kUsbipDirIn : kUsbipDirOut;
    r.ep = kControlEndpoint;
    r.transfer_buffer_length = in ? r.setup.length : static_cast<uint32_t>(current_->data.size());
    r.out_data = current_->data;
    deadline_ = now_ms + timeout_ms_;
    current_seqnum_ = transfers_.submit(std::move(r), [this](const SubmitReply& reply) {
      // current_ is cleared before done runs, so a done that queues more starts it at once. The
      // next is then issued at the time set_now gave.
      ControlRequest done = std::move(*current_);
      current_.reset();
      // Clamps to the bytes actually present, so an actual_length beyond the record's data is not
      // read past.
      const std::size_t n = std::min<std::size_t>(reply.actual_length, reply.data.size());
      if (done.done) done.done(reply.status, reply.data.first(n), false);
      issue(now_ms_);
    });
    // The loop then goes on to the next queued request, which may fail the same way.
    if (current_seqnum_ == 0) {
      // Not sent: the connection is gone; the request ends as if it had timed out.
      ControlRequest failed = std::move(*current_);
      current_.reset();
      if (failed.done) failed.done(0, {}, true);
    }
  }
}

void ControlPipe::tick(uint64_t now_ms) {
  now_ms_ = now_ms;
  if (!current_ || now_ms < deadline_) return;
  // After this, a late reply makes Transfers::reply return false instead of calling a handler for
  // a request already ended.
  transfers_.forget(current_seqnum_);
  ControlRequest late = std::move(*current_);
  current_.reset();
  if (late.done) late.done(0, {}, true);
  issue(now_ms);
}

std::optional<uint64_t> ControlPipe::deadline() const {
  if (!current_) return std::nullopt;
  return deadline_;
}

// Queued requests are dropped without calling their done.
void ControlPipe::clear() {
  if (current_) transfers_.forget(current_seqnum_);
  current_.reset();
  queue_.clear();
}

}  // namespace vbus
