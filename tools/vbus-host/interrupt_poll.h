#pragma once
// The host's polling of the interrupt IN endpoint: a few requests are outstanding at all times;
// each reply (a report, or none when the device had nothing in its interval) is followed at once
// by a new request, as a host controller keeps the endpoint's schedule.
#include <cstdint>
#include <functional>
#include <span>

#include "usb_transfers.h"

namespace vbus {

class InterruptPoll {
 public:
  // seqnum and the report bytes (report id first) of a reply that carried data.
  using OnReport = std::function<void(uint32_t seqnum, std::span<const uint8_t> report)>;
  using OnFailure = std::function<void(int32_t status)>;
  explicit InterruptPoll(Transfers& transfers) : transfers_(transfers) {}

  void start(uint8_t endpoint, unsigned outstanding, uint16_t length);
  // No new requests; the outstanding ones still end when their replies come.
  void stop() { running_ = false; }
  // The device went away and its outstanding requests with it, unanswered: nothing is in flight
  // any more, so a later start polls with the full number of requests again.
  void abandon() {
    running_ = false;
    in_flight_ = 0;
  }
  bool running() const { return running_; }
  unsigned in_flight() const { return in_flight_; }
  uint64_t reports() const { return reports_; }
  uint64_t empty_replies() const { return empty_replies_; }

  OnReport on_report;
  OnFailure on_failure;

 private:
  void submit_one();
  Transfers& transfers_;
  bool running_ = false;
  uint8_t endpoint_ = 0;
  uint16_t length_ = 0;
  unsigned in_flight_ = 0;
  uint64_t reports_ = 0;
  uint64_t empty_replies_ = 0;
};

}  // namespace vbus
