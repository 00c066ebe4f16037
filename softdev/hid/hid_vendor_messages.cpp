#include <cstring>

#include "common/log.h"
#include "common/program.h"
#include "common/shell_events.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/usb_dump.h"

namespace zelto::softdev {

namespace {

// The request bytes the level-3513 dump shows: the last setup byte, then the report.
constexpr std::size_t kDumpSetupBytes = 1;
// A GRUU request goes to the phone at the interrupt endpoint's next tick.
constexpr int kGruuRequestNextTick = 1;
// What the refresh log line names as the reason of the delivery.
constexpr int kSendGruuToLcPaired = 3;

bool heartbeat_promotes(int32_t state) {
  return state == ENUMERATING || state == ENUMERATING_COMPLETED || state == SIGNOUT_IN_PROGRESS || state == SIGNOUT;
}

void enter_paired(const DeviceSession& s) {
  SoftDevice& sd = s.device;
  sd.Soft_device_state.store(PAIRED);
  log_msg(ZELTO_DBG_WRN, "%s: %d soft_device_state PAIRED\n", kHidLogFunction, __LINE__);
  if (s.phone.prepare_and_send_request(XML_REQ_NOTIFY_PAIRED, nullptr) == -1)
    log_err(kHidLogFunction, __LINE__, "failed to send response to IPP\n");
  log_msg(ZELTO_DBG_DBG, "Sent DEVICE_PAIRED\n");
  sd.hid_requests.request_gruu_in(kGruuRequestNextTick);
  s.shell.state_changed(SessionView::kPaired);
}

// Makes the interrupt endpoint thread ask the phone for the GRUU again and deliver it anew, so a
// UC client that lost it (restarted, signed in again) gets it within a few heartbeats.
void refresh_gruu(SoftDevice& sd) {
  const GruuCounters counters = sd.hid_requests.restart_gruu_delivery(kGruuRequestNextTick);
  log_msg(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT\n", kHidLogFunction, __LINE__);
  sd.gruu_refresh.refreshed();
  log_msg(ZELTO_DBG_DBG, "report_count=%d to_send=%d gruu_len=%d \n", counters.report_count, counters.to_send, 0);
  log_msg(ZELTO_DBG_VDBG, "Sending gruu in paired mode send_gruu_to_lc=%d\n", kSendGruuToLcPaired);
}

void heartbeat(const DeviceSession& s) {
  SoftDevice& sd = s.device;
  sd.hid_requests.queue(HidRequest{hb_response, 0, kHidValueVendor});
  if (s.phone.count_down_unpaired()) return;
  if (s.run.program.suspend_state.load() != 0) return;
  if (heartbeat_promotes(sd.Soft_device_state.load())) enter_paired(s);
  if (sd.Soft_device_state.load() == PAIRED) {
    if (sd.gruu_refresh.heartbeat_due()) refresh_gruu(sd);
  }
  sd.hb_missed_ticks.store(0);
  s.state.hb_seen.store(1);
}

void dismiss_signin_help(const DeviceSession& s) {
  if (s.phone.prepare_and_send_response(XML_RSP_DISMISS_SIGNIN_HELP, nullptr) == -1)
    log_err(kHidLogFunction, __LINE__, "failed to send response to IPP\n");
  s.device.signin_window.store(0);
}

void sign_out_deskphone(const DeviceSession& s) {
  if (s.phone.prepare_and_send_request(XML_REQ_DESKPHONE_SIGNOUT, nullptr) == -1)
    log_err(kHidLogFunction, __LINE__, "Failed to send the request to IPP\n");
  log_msg(ZELTO_DBG_DBG, "signOutDeskphoneUser\n");
}

void dump_vendor_report(const UsbRequest& r, const HidOutReport& report, uint8_t code) {
  if (!log_enabled(ZELTO_DBG_FULL)) return;
  log_msg(ZELTO_DBG_FULL, "HID: SET Report case 3 !!!!!!\n");
  uint8_t bytes[kDumpSetupBytes + kHidOutReportBytes];
  bytes[0] = high_byte(r.setup.wLength);
  std::memcpy(bytes + kDumpSetupBytes, report.bytes.data(), report.bytes.size());
  // Sign-in help chunks carry the user's credentials: only the framing is shown.
  const std::size_t masked_from =
      code == VENDOR_OUT_SIGNIN_CREDENTIALS ? kDumpSetupBytes + kVendorFramingOffset + 1 : SIZE_MAX;
  dump_usb_bytes(bytes, sizeof bytes, masked_from);
}

}  // namespace

void handle_vendor_output_report(const DeviceSession& s, const UsbRequest& r, const HidOutReport& report) {
  const uint8_t code = report.bytes[kVendorFramingOffset] & kVendorCodeMask;
  dump_vendor_report(r, report, code);
  switch (code) {
    case VENDOR_OUT_HEARTBEAT:
      heartbeat(s);
      break;
    case VENDOR_OUT_DISMISS_SIGNIN_HELP:
      dismiss_signin_help(s);
      break;
    case VENDOR_OUT_SIGNIN_CREDENTIALS:
      handle_signin_chunk(s, report);
      break;
    case VENDOR_OUT_SIGNOUT_DESKPHONE:
      sign_out_deskphone(s);
      break;
    default:
      log_err(kHidLogFunction, __LINE__, "Not Lync request\n");
      break;
  }
}

}  // namespace zelto::softdev
