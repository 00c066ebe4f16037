#pragma once
// A USB/IP submit request header converted to host order. The wire forms (requests big-endian,
// replies little-endian) are encoded and decoded by the link loop.
#include <cstdint>

namespace zelto::common {

struct UsbipRequestHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  uint32_t transfer_flags = 0;
  uint32_t transfer_buffer_length = 0;
  uint32_t start_frame = 0;
  uint32_t number_of_packets = 0;
  uint32_t interval = 0;
  uint8_t setup[8] = {};
};

}  // namespace zelto::common
