#pragma once
// The soft USB device's threads of one session. Each takes the plug-in (device, events, phone link
// and run) from the session that starts it and stops on its own worker stop event.
#include "platform/bus/device_io.h"
#include "softdev/device_session.h"

namespace zelto::softdev {

// The USB/IP link thread on the bus device handle.
void zelto_th_link_soft_device(platform::DeviceHandle* bus, const DeviceSession& s);
// The interrupt endpoint thread; hands each ready report over through `s.events.int_complete`.
void zelto_th_interrupt_ep(const DeviceSession& s);

}  // namespace zelto::softdev
