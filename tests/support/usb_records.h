#pragma once
// Requests as the bus driver forwards them and a reply writer that keeps what the device wrote,
// for tests of the soft device's handlers.
#include <cstdint>
#include <span>
#include <vector>

#include "softdev/usbip/reply_write.h"
#include "softdev/usbip/usbip_records.h"

namespace testing_support {

using namespace zelto::softdev;

using Bytes = std::vector<uint8_t>;

struct ControlSetup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// A control request on endpoint 0 (direction from bit 7 of bmRequestType; transfer_buffer_length
// wLength, or `transfer_length` when given), with `data` as its data stage.
Bytes control_record(uint32_t seqnum, const ControlSetup& setup, const Bytes& data = {}, int64_t transfer_length = -1);
// A request on another endpoint with `data` behind the header.
Bytes endpoint_record(uint32_t seqnum, uint32_t ep, uint32_t direction, uint32_t transfer_length,
                      const Bytes& data = {}, uint32_t number_of_packets = 0);

// A ReplyWriter whose records are kept; `fail_with` makes every write fail with that error.
class RecordingWriter {
 public:
  explicit RecordingWriter(std::size_t buffer_bytes = kDevBufferBytes);
  ReplyWriter& writer() { return writer_; }
  const std::vector<Bytes>& records() const { return records_; }
  void clear() { records_.clear(); }
  void fail_with(platform::Dword error) { fail_with_ = error; }

  // Header and data of record i.
  UsbipReplyHeader header(std::size_t i) const;
  Bytes data(std::size_t i) const;

 private:
  std::vector<Bytes> records_;
  platform::Dword fail_with_ = 0;
  ReplyWriter writer_;
};

}  // namespace testing_support
