// The interrupt endpoint thread's side of the GRUU's delivery: the poll interval, the log lines
// and the request to the phone around each step the hand-over takes (softdev/hid/gruu_reports.cpp).

#include "common/log.h"
#include "common/xml_kinds.h"
#include "softdev/hid/hid_requests.h"
#include "softdev/interrupt/interrupt_ep_steps.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

// Writes only log lines: the First case returns at once, so the to_send check below runs only
// after a Middle or Last chunk.
void log_chunk(const GruuStep& step) {
  switch (step.chunk) {
    case GruuChunk::First:
      log_msg(ZELTO_DBG_VDBG, "first ip report\n");
      return;
    case GruuChunk::Middle:
      log_msg(ZELTO_DBG_VDBG, "Middle ip report\n");
      break;
    case GruuChunk::Last:
      log_msg(ZELTO_DBG_VDBG, "last ip report\n");
      log_msg(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS SENT\n", kEpIntrThreadName, __LINE__);
      break;
  }
  if (step.to_send == 0) {
    log_msg(ZELTO_DBG_VDBG, "last_report: to_send = %d report_count %d\n", step.to_send, step.report_count);
  }
}

}  // namespace

// next_gruu_report fills `report` and says which step the hand-over is at. Only SENDING returns
// true, with the short poll so the next chunk follows quickly; every other status lets the tick go
// on with the HID request queue.
bool gruu_delivery_step(const DeviceSession& s, InterruptEpState& st, InputReport& report) {
  const GruuStep step = s.device.hid_requests.next_gruu_report(report);
  switch (step.status) {
    case NOT_SENT:
      if (step.started_sending) {
        log_msg(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS SENDING\n", kEpIntrThreadName, __LINE__);
      }
      // The request goes to the phone only when the step asks for it; a failure is only logged,
      // and the tick still returns false.
      if (step.request_gruu && s.phone.prepare_and_send_request(XML_REQ_GRUU_REQUEST, nullptr) == -1) {
        log_err(kEpIntrThreadName, __LINE__, "%s:%d failed to send request\n", kEpIntrThreadName, __LINE__);
      }
      st.poll_ms = kIntrPollIdleMs;
      return false;
    case SENDING:
      st.poll_ms = kIntrPollBusyMs;
      log_chunk(step);
      return true;
    case SENT:
      st.poll_ms = kIntrPollIdleMs;
      return false;
    // An unknown status leaves poll_ms as it was.
    default:
      log_msg(ZELTO_DBG_DBG, "Wonder! How I reached here\n");
      return false;
  }
}

}  // namespace zelto::softdev
