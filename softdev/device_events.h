#pragma once
// The events the soft device's threads share while the device is plugged in: the link thread, the
// interrupt endpoint thread and the audio threads of the session (playback mode), or of the whole
// run (re-route mode). Their owner makes them unnamed and hands them to each thread it starts;
// nothing finds them by name.
#include "platform/os/event.h"

namespace zelto::softdev {

struct DeviceEvents {
  // Auto-reset hand-overs to the link thread: a playback block consumed, a capture block ready,
  // an interrupt report ready.
  platform::Event pb_complete;
  platform::Event cp_complete;
  platform::Event int_complete;
  // The manual-reset gates of the render and capture sides: the host's stream switches open and
  // close them.
  platform::Event pb_start_stop;
  platform::Event cp_start_stop;
  // Auto-reset: the render thread (playback or re-route) and the re-route capture thread have
  // finished their set-up.
  platform::Event pb_ready;
  platform::Event cp_ready;
  // Auto-reset, re-route mode: the render or capture side is to give its endpoint up (set by the
  // endpoint watchers and by the threads themselves on stream errors).
  platform::Event pb_pick_device;
  platform::Event cp_pick_device;
};

}  // namespace zelto::softdev
