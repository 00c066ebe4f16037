#pragma once
// The records of the four lists that the soft USB device, the audio threads and the debug console
// share; the lists and their locks are the soft device's (softdev/soft_device.h).
#include <cstdint>

#include "common/usbip_header.h"

namespace zelto::common {

// A playback slot that a render thread has just consumed.
struct ConsumedSlotNotice {
  uint32_t slot = 0;
};

// An isochronous IN request waiting for a capture period.
struct PendingIsoInRequest {
  UsbipRequestHeader header{};
};

// An interrupt IN request of the UC client waiting for an input report.
struct PendingInterruptRequest {
  UsbipRequestHeader header{};
  uint8_t report[33] = {};
  uint16_t report_ready = 0;
  bool handed_over = false;
};

// One queued request for a HID input report.
struct HidRequest {
  uint16_t type = 0;
  uint16_t code = 0;
  uint32_t value = 0;
};

}  // namespace zelto::common
