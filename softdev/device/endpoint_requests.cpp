// Control requests addressed to one of the device's endpoints. The host sets (or reads) the
// sampling frequency of the isochronous endpoints here; the streams keep the rates the
// configuration descriptor announced, so every request is only logged and acknowledged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/log.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/request_handlers.h"

namespace zelto::softdev {

namespace {

// Endpoint numbers (the low four bits of wIndex; the direction bit is not looked at).
constexpr uint8_t kEndpointNumberMask = 0x0F;
constexpr uint8_t kIsochOutEndpoint = 1;
constexpr uint8_t kIsochInEndpoint = 2;
constexpr uint8_t kInterruptInEndpoint = 3;

// A sampling frequency control carries three bytes (USB Audio 1.0, 5.2.3.2.3.1).
constexpr std::size_t kLoggedDataBytes = 3;

// The first bytes of the data stage as "%02x %02x %02x"; only bytes that arrived are shown, and a
// request without a data stage (a GET) logs no such line.
void log_data_stage(const UsbRequest& r) {
  const std::size_t n = std::min(r.out_data.size(), kLoggedDataBytes);
  if (n == 0) return;
  char text[kLoggedDataBytes * 3 + 1] = {};
  int used = 0;
  for (std::size_t i = 0; i < n; ++i)
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), i == 0 ? "%02x" : " %02x",
                          r.out_data[i]);
  log_msg(ZELTO_DBG_VDBG, "%s\n", text);
}

}  // namespace

int process_endpoint_requests(const DeviceSession&, ReplyWriter& w, const UsbRequest& r) {
  switch (r.setup.wIndex & kEndpointNumberMask) {
    case kIsochOutEndpoint:
      log_msg(ZELTO_DBG_VDBG, "Ctrl request for ISOCH OUT endpoint\n");
      log_data_stage(r);
      break;
    case kIsochInEndpoint:
      log_msg(ZELTO_DBG_VDBG, "Ctrl request for ISOCH IN endpoint\n");
      log_data_stage(r);
      break;
    case kInterruptInEndpoint:
      log_msg(ZELTO_DBG_VDBG, "Ctrl request for Interrupt IN endpoint\n");
      break;
    default:
      LOG_ERR("Unknown Endpoint\n");
      break;
  }
  if (send_status_reply(w, r)) return 1;
  LOG_ERR("Write dev failed\n");
  return 0;
}

}  // namespace zelto::softdev
