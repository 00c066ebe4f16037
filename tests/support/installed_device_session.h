#pragma once
// The plug-in as the installed program, settings, device and phone link make it, for tests that
// run the link thread's request handlers one by one without a session of their own. The events
// are none: the handlers reach the gates through the events attached to the device.
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "softdev/device_events.h"
#include "softdev/device_session.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"

namespace testing_support {

struct InstalledDeviceSession {
  zelto::softdev::DeviceEvents events;
  const zelto::common::Run run{zelto::common::program(), zelto::common::settings()};
  const zelto::softdev::DeviceSession session{zelto::softdev::soft_device(), events, zelto::softdev::phone_link(),
                                              zelto::softdev::media_control(), run};
  operator const zelto::softdev::DeviceSession&() const { return session; }
};

}  // namespace testing_support
