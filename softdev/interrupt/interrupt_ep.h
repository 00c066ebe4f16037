#pragma once
// The interrupt endpoint thread: once per tick it decides what the UC client's oldest unanswered
// interrupt IN request carries (a chunk of the GRUU, the input report of the next queued HID
// request, or nothing) and hands it to the link thread, which writes the reply. Ticks with
// nothing to send count the UC client's missing heartbeats and act on them.
//
// The thread routine itself (zelto_th_interrupt_ep) is declared in softdev/usbip/session_threads.h.
#include <cstdint>
#include <optional>

#include "common/settings.h"
#include "common/shared_lists.h"
#include "platform/os/event.h"
#include "softdev/device_session.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

inline constexpr const char* kEpIntrThreadName = "zelto_th_interrupt_ep";

// Poll intervals: idle, and while a GRUU delivery or a desk-phone request is under way.
inline constexpr uint32_t kIntrPollIdleMs = 100;
inline constexpr uint32_t kIntrPollBusyMs = 1;

// Missed-heartbeat ticks (ticks with a pending interrupt request and nothing to send) at which
// the supervision acts.
inline constexpr uint32_t kHbSignoutInProgressTicks = 40;     // the UC client is taken as signing out
inline constexpr uint32_t kHbLogEveryTicks = 50;              // "no HB received" line
inline constexpr uint32_t kHbRecoveryUnpairEveryTicks = 100;  // drop the link while reconnecting
inline constexpr uint32_t kHbProbeEveryTicks = 300;           // ask the UC client probe
inline constexpr uint32_t kHbSignoutAfterTicks = 600;         // above this: signed out, phone told

// What the thread carries from one tick to the next.
struct InterruptEpState {
  uint32_t poll_ms = kIntrPollIdleMs;
  // A copy of the oldest queued HidRequest, kept (with the request still queued) while its
  // desk-phone idle report went out and its own report is due.
  std::optional<HidRequest> held;
  bool deskphone_pending = false;
  uint32_t resume_count = 0;
};

// One tick after the wait: fills the oldest pending interrupt request that is not yet handed
// over, marks it handed over and sets the session's `int_complete`. Without such a request nothing
// happens.
void interrupt_ep_tick(const DeviceSession& s, InterruptEpState& st);

// The UC client probe the supervision runs, on the session's device with the run's settings;
// nullptr restores the real one (GetLyncClientStatus, then Check_SFB_Status). For tests.
using UcClientProbe = void (*)(SoftDevice& sd, const Settings& config);
void set_uc_client_probe(UcClientProbe probe);

}  // namespace zelto::softdev
