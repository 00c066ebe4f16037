#pragma once
// The events the soft device's threads share while the device is plugged in: the link thread, the
// interrupt endpoint thread and the audio threads of the session (playback mode), or of the whole
// run (re-route mode). Their owner makes them unnamed and hands them to each thread it starts;
// nothing finds them by name.
#include "platform/os/event.h"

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
  // Auto-reset: the playback render thread has finished its set-up.
  platform::Event pb_ready;
};
