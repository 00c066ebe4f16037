// The two isochronous endpoints: OUT requests are stored in the playback ring until a render
// period has consumed them; IN requests wait until the capture side has paced a period.
#include "common/log.h"
#include "common/log_throttle.h"
#include "common/request_queue.h"
#include "common/shared_lists.h"
#include "platform/os/event.h"
#include "softdev/softdev_namespace.h"
#include "softdev/usbip/control_reply.h"
#include "softdev/usbip/request_handlers.h"
#include "softdev/usbip/usbip_records.h"

namespace zelto::softdev {

namespace {

constexpr uint32_t kPlaybackModeOn = 1;

// The bounded list never needs more room than it has from the start.
static_assert(kMaxPendingIsochInRequests <= RequestQueue<PendingIsoInRequest>::kInitialSlots);

// Opens the render gate: the playback render thread starts its 10 ms ticks from the first
// isochronous OUT packet of a stream, so that its pacing and the host's packets start together.
void open_render_gate_on_first_packet(const DeviceSession& s) {
  SoftDevice& sd = s.device;
  if (s.run.settings.PLAYBACK_MODE_EN != kPlaybackModeOn || s.state.first_render_pk.load() == 0) return;
  log_msg(ZELTO_DBG_VDBG, "first_isoch_out_pkt\n");
  s.media.clear_pb_timer_drift();
  if (const DeviceEvents* ev = sd.events(); ev != nullptr && ev->pb_start_stop) ev->pb_start_stop->set();
  s.state.first_render_pk.store(0);
}

}  // namespace

int process_Isoch_out_requests(const DeviceSession& s, const UsbRequest& r) {
  log_msg(ZELTO_DBG_VDBG, "I OUT Req --> %d\n", static_cast<int>(r.header.seqnum));
  // out_data is already bounded by transfer_buffer_length and by the bytes that arrived.
  if (!s.device.pb_ring.store_out_request(r.header, r.out_data)) {
    // Sixteen requests are waiting for their render period: this one is dropped unanswered. A
    // host that sends faster than the speaker plays does so as fast as it likes: throttled.
    ThrottledLine& full_line = s.device.link_lines.playback_ring_full;
    if (full_line.admit(ZELTO_DBG_ERR)) LOG_ERR("PB RB FULL%s\n", full_line.note());
  }
  // Also when the ring was full: the render side must start, or the ring never drains.
  open_render_gate_on_first_packet(s);
  return 0;
}

int process_Isoch_in_requests(const DeviceSession& s, const UsbRequest& r) {
  log_msg(ZELTO_DBG_VDBG, "II\n");
  return s.device.cp_ring.queue_in_request(r.header, kMaxPendingIsochInRequests) ? 0 : kIsochInNoRoom;
}

// Refused at once, so that the host's request does not wait for ever; a host that keeps asking
// past the bound does so as fast as it likes, so the line is throttled.
int refuse_isoch_in_request(const DeviceSession& s, ReplyWriter& w, const UsbRequest& r) {
  ThrottledLine& refusal_log = s.device.link_lines.isoch_in_refusal;
  if (refusal_log.admit(ZELTO_DBG_ERR)) {
    LOG_ERR("isoch in req seq num %d refused: %zu requests wait already%s\n", static_cast<int>(r.header.seqnum),
            kMaxPendingIsochInRequests, refusal_log.note());
  }
  if (!send_endpoint_status_reply(w, r, kUsbipStatusNoRoom)) LOG_ERR("Write dev failed\n");
  return 0;
}

}  // namespace zelto::softdev
