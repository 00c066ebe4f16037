#pragma once
// The host's transfers after the enumeration: every request gets the next sequence number and is
// remembered until the reply with that number comes, so that control, interrupt and isochronous
// transfers can all be outstanding at once and each reply finds its owner. Control requests go
// one at a time, as a host's default pipe takes them, each with a reply time-out.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usbip_records.h"

namespace vbus {

class Transfers {
 public:
  using Send = std::function<bool(const std::vector<uint8_t>&)>;
  using OnReply = std::function<void(const SubmitReply&)>;
  explicit Transfers(Send send) : send_(std::move(send)) {}

  void restart(uint32_t next_seqnum);
  // Sends the request with the next sequence number; that number, or 0 when it was not sent.
  uint32_t submit(SubmitRequest request, OnReply on_reply);
  // Hands a reply to its transfer; false when no transfer waits for its sequence number.
  bool reply(const SubmitReply& reply);
  void forget(uint32_t seqnum) { pending_.erase(seqnum); }
  void clear() { pending_.clear(); }
  std::size_t outstanding() const { return pending_.size(); }

 private:
  Send send_;
  uint32_t next_seqnum_ = 1;
  std::map<uint32_t, OnReply> pending_;
};

struct ControlRequest {
  std::string name;
  SetupPacket setup;
  std::vector<uint8_t> data;  // the data stage of an OUT request
  // status (0 or the reply's), data of an IN reply; also called with `timed_out`.
  std::function<void(int32_t status, std::span<const uint8_t> data, bool timed_out)> done;
};

class ControlPipe {
 public:
  ControlPipe(Transfers& transfers, uint64_t reply_timeout_ms) : transfers_(transfers), timeout_ms_(reply_timeout_ms) {}

  void queue(ControlRequest request, uint64_t now_ms);
  void tick(uint64_t now_ms);
  // The time of the record being handled, for the request that follows its reply.
  void set_now(uint64_t now_ms) { now_ms_ = now_ms; }
  std::optional<uint64_t> deadline() const;
  void clear();
  bool busy() const { return current_.has_value(); }
  std::size_t queued() const { return queue_.size() + (current_ ? 1 : 0); }

 private:
  void issue(uint64_t now_ms);
  Transfers& transfers_;
  uint64_t timeout_ms_;
  std::deque<ControlRequest> queue_;
  std::optional<ControlRequest> current_;
  uint32_t current_seqnum_ = 0;
  uint64_t deadline_ = 0;
  uint64_t now_ms_ = 0;
};

}  // namespace vbus
