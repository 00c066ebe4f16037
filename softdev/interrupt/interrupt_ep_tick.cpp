// One tick of the interrupt endpoint thread: pick the oldest interrupt IN request the link thread
// has not been handed yet, decide what it carries, hand it over.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/soft_device_state.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/interrupt/interrupt_ep_steps.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

// What the tick puts into the pending request when it hands it over.
struct Answer {
  InputReport report = {};
  uint16_t report_ready = 1;
};

// The seqnum of the oldest request not yet handed over; false when there is none.
bool oldest_unanswered(uint32_t& seqnum) {
  SoftDevice& sd = soft_device();
  const auto guard = sd.lock_intr_in_req();
  const auto it = std::find_if(sd.intr_in_req_head.begin(), sd.intr_in_req_head.end(),
                               [](const PendingInterruptRequest& p) { return !p.handed_over; });
  if (it == sd.intr_in_req_head.end()) return false;
  seqnum = it->header.seqnum;
  return true;
}

// The record is filled only now, at once with its hand-over: the link thread never sees a
// half-filled one. A link thread that discarded its list meanwhile has nothing to answer.
void hand_over(uint32_t seqnum, const Answer& answer, platform::EventObject& int_complete) {
  SoftDevice& sd = soft_device();
  {
    const auto guard = sd.lock_intr_in_req();
    const auto it = std::find_if(sd.intr_in_req_head.begin(), sd.intr_in_req_head.end(), [&](const PendingInterruptRequest& p) {
      return !p.handed_over && p.header.seqnum == seqnum;
    });
    if (it != sd.intr_in_req_head.end()) {
      std::memcpy(it->report, answer.report, sizeof it->report);
      it->report_ready = answer.report_ready;
      it->handed_over = true;
    }
  }
  int_complete.set();
}

bool same_request(const HidRequest& a, const HidRequest& b) {
  return a.type == b.type && a.code == b.code && a.value == b.value;
}

// Removes the held request, still at the head of the queue unless someone emptied the queue.
void remove_held(const HidRequest& held) {
  SoftDevice& sd = soft_device();
  bool removed = false;
  {
    const auto guard = sd.lock_hid_req();
    if (!sd.hid_req_head.empty() && same_request(sd.hid_req_head.front(), held)) {
      sd.hid_req_head.pop_front();
      removed = true;
    }
  }
  if (removed && held.type != hb_response) log_msg(ZELTO_DBG_DBG, "Removed HID Req.\n");
}

std::optional<HidRequest> oldest_queued() {
  SoftDevice& sd = soft_device();
  const auto guard = sd.lock_hid_req();
  if (sd.hid_req_head.empty()) return std::nullopt;
  return sd.hid_req_head.front();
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
bool serve_held(InterruptEpState& st, const HidRequest& held, int32_t state, Answer& answer) {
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
  if (!build_hid_input_report(held, answer.report)) {
    answer.report_ready = 0;
    supervise_heartbeats();
    return true;
  }
  log_msg(ZELTO_DBG_VDBG, "HID Req -> Done\n");
  if (held.type == resume_call) resume_rhythm(st);
  return true;
}

}  // namespace

void interrupt_ep_tick(InterruptEpState& st, platform::EventObject& int_complete) {
  uint32_t seqnum = 0;
  if (!oldest_unanswered(seqnum)) {
    log_msg(ZELTO_DBG_VDBG, "EM\n");
    return;
  }
  log_msg(ZELTO_DBG_VDBG, "Found\n");

  Answer answer;
  const int32_t state = soft_device().Soft_device_state.load();
  bool with_held = false;
  if (st.deskphone_pending && !st.held) st.deskphone_pending = false;  // its request went away
  if (st.deskphone_pending) {
    log_msg(ZELTO_DBG_DBG, "Found pending HID Req.\n");
    with_held = true;
  } else {
    if (state == PAIRED && gruu_delivery_step(st, answer.report)) {
      hand_over(seqnum, answer, int_complete);
      return;
    }
    st.held = oldest_queued();
    with_held = st.held.has_value();
    if (!with_held) log_msg(ZELTO_DBG_PACKET, "No HID Req from DeskPhone.\n");
  }

  bool done = false;
  if (with_held) {
    done = serve_held(st, *st.held, state, answer);
  } else {
    answer.report_ready = 0;
    supervise_heartbeats();
  }
  hand_over(seqnum, answer, int_complete);
  if (done) {
    remove_held(*st.held);
    st.held.reset();
  }
}

}  // namespace zelto::softdev
