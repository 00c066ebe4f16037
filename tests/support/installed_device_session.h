#pragma once
// The plug-in as the installed program, settings, device and phone link make it, for tests that
// run the link thread's request handlers one by one without a session of their own. The events
// are none: the handlers reach the gates through the events attached to the device. What the plug-in
// knows of the host is the caller's `host`, or the helper's own, fresh for each.
#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/shell_events.h"
#include "media/media_streams.h"
#include "media/media_streams_control.h"
#include "softdev/device_events.h"
#include "softdev/device_session.h"
#include "softdev/device_session_state.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"

namespace testing_support {

struct InstalledDeviceSession {
  explicit InstalledDeviceSession(zelto::softdev::DeviceSessionState* host = nullptr)
      : state(host != nullptr ? *host : own_state) {}
  InstalledDeviceSession(const InstalledDeviceSession&) = delete;
  InstalledDeviceSession& operator=(const InstalledDeviceSession&) = delete;

  zelto::softdev::DeviceSessionState own_state;
  zelto::softdev::DeviceSessionState& state;
  zelto::softdev::DeviceEvents events;
  // The switches of the streams installed when the plug-in is made.
  zelto::media::MediaStreamsControl control{zelto::media::media_streams()};
  const zelto::common::Run run{zelto::common::program(), zelto::common::settings()};
  const zelto::softdev::DeviceSession session{zelto::softdev::soft_device(), state,   events,
                                              zelto::softdev::phone_link(),  control, run,
                                              zelto::common::shell_events()};
  operator const zelto::softdev::DeviceSession&() const { return session; }
};

}  // namespace testing_support
