#pragma once
// One plug-in of the emulated device as its threads reach it: the device, what this plug-in alone
// knows of the host, the events those threads share, the link to the phone, the control of the
// call's media streams, the run around the session and the user interface the device's events go
// to. The session makes one and hands it
// to each thread it starts; the threads hand it to every step they run, so that two devices side by
// side never meet in anything a step touches.
#include "common/run.h"
#include "common/shell_events.h"
#include "softdev/device_events.h"
#include "softdev/device_session_state.h"
#include "softdev/media_control.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

struct DeviceSession {
  SoftDevice& device;
  DeviceSessionState& state;
  const DeviceEvents& events;
  PhoneLink& phone;
  MediaControl& media;
  const Run& run;
  ShellEvents& shell;
};

}  // namespace zelto::softdev
