#pragma once
// The parts of one interrupt endpoint tick, shared by its source files.
#include "softdev/device_session.h"
#include "softdev/hid/hid_input_reports.h"
#include "softdev/interrupt/interrupt_ep.h"

namespace zelto::softdev {

// The GRUU delivery in PAIRED. Returns true when `report` now holds the next GRUU chunk (the tick
// sends it); false when the tick goes on with the HID request queue. Sets the poll interval.
bool gruu_delivery_step(const DeviceSession& s, InterruptEpState& st, InputReport& report);

// A tick with nothing to send: counts the missed heartbeat and acts on the count.
void supervise_heartbeats(const DeviceSession& s);

}  // namespace zelto::softdev
