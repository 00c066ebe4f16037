// One tick of the interrupt endpoint thread: pick the oldest interrupt IN request the link thread
// has not been handed yet, decide what it carries, hand it over.
#include <optional>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/interrupt/interrupt_ep_steps.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

// What the tick puts into the pending request when it hands it over.
struct Answer {
  InputReport report = {};
  uint16_t report_ready = 1;
};

// The record is filled only now, at once with its hand-over: the link thread never sees a
// half-filled one. A link thread that discarded its list meanwhile has nothing to answer.
void hand_over(const DeviceSession& s, uint32_t seqnum, const Answer& answer) {
  s.device.interrupt_requests.hand_over(seqnum, answer.report, answer.report_ready);
  s.events.int_complete->set();
}

// Removes the held request, still at the head of the queue unless someone emptied the queue.
void remove_held(SoftDevice& sd, const HidRequest& held) {
  const bool removed = sd.hid_requests.remove_head_if(held);
  if (removed && held.type != hb_response) log_msg(ZELTO_DBG_DBG, "Removed HID Req.\n");
}

bool signed_out(int32_t state) { return state == SIGNOUT_IN_PROGRESS || state == SIGNOUT; }

// Every other resume_call report leaves a 1 ms pause behind it.
void resume_rhythm(InterruptEpState& st) {
  if (++st.resume_count % 2 == 1) {
    st.poll_ms = kIntrPollBusyMs;
  } else {
    st.poll_ms = kIntrPollIdleMs;
    st.resume_count = 0;
  }
}

// The held request's turn. Returns whether the request is done (to be removed from the queue).
bool serve_held(const DeviceSession& s, InterruptEpState& st, const HidRequest& held, int32_t state, Answer& answer) {
  if (held.value == kHidValueDeskphone) {
    log_msg(ZELTO_DBG_DBG, "Found DeskPhone HID Request\n");
    // A desk-phone request reaches the UC client as a release first, so that a repeated key or
    // hook change is seen as a new press.
    if (!st.deskphone_pending) {
      build_idle_telephony_report(answer.report);
      st.poll_ms = kIntrPollBusyMs;
      st.deskphone_pending = true;
      log_msg(ZELTO_DBG_DBG, "Moved to pending req\n");
      return false;
    }
    st.poll_ms = kIntrPollIdleMs;
    st.deskphone_pending = false;
  } else if (signed_out(state)) {
    log_msg(ZELTO_DBG_WRN, "Not sending the Vendor HID req as SFB is Signedout\n");
    answer.report_ready = 0;
    return true;
  }
  if (!build_hid_input_report(s.device, held, answer.report)) {
    answer.report_ready = 0;
    supervise_heartbeats(s);
    return true;
  }
  log_msg(ZELTO_DBG_VDBG, "HID Req -> Done\n");
  if (held.type == resume_call) resume_rhythm(st);
  return true;
}

}  // namespace

void interrupt_ep_tick(const DeviceSession& s, InterruptEpState& st) {
  SoftDevice& sd = s.device;
  const std::optional<uint32_t> oldest = sd.interrupt_requests.oldest_unanswered();
  if (!oldest) {
    log_msg(ZELTO_DBG_VDBG, "EM\n");
    return;
  }
  log_msg(ZELTO_DBG_VDBG, "Found\n");
  const uint32_t seqnum = *oldest;

  Answer answer;
  const int32_t state = sd.Soft_device_state.load();
  bool with_held = false;
  if (st.deskphone_pending && !st.held) st.deskphone_pending = false;  // its request went away
  if (st.deskphone_pending) {
    log_msg(ZELTO_DBG_DBG, "Found pending HID Req.\n");
    with_held = true;
  } else {
    if (state == PAIRED && gruu_delivery_step(s, st, answer.report)) {
      hand_over(s, seqnum, answer);
      return;
    }
    st.held = sd.hid_requests.oldest_queued();
    with_held = st.held.has_value();
    if (!with_held) log_msg(ZELTO_DBG_PACKET, "No HID Req from DeskPhone.\n");
  }

  bool done = false;
  if (with_held) {
    done = serve_held(s, st, *st.held, state, answer);
  } else {
    answer.report_ready = 0;
    supervise_heartbeats(s);
  }
  hand_over(s, seqnum, answer);
  if (done) {
    remove_held(sd, *st.held);
    st.held.reset();
  }
}

}  // namespace zelto::softdev
