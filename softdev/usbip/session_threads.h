#pragma once
// The soft USB device's threads of one session and the events that stop them.
#include "platform/bus/device_io.h"

inline constexpr const char* kSoftdevShutdownEventName = "Local\\CORVALA_ZELTO_SOFTDEV_SHUTDOWN";
inline constexpr const char* kEpIntrShutdownEventName = "Local\\CORVALA_ZELTO_EP_INTR_SHUTDOWN";

// The USB/IP link thread on the bus device handle.
void zelto_th_link_soft_device(platform::DeviceHandle* bus);
// The interrupt endpoint thread.
void zelto_th_interrupt_ep();
