#pragma once
// The audio re-route mode's render and capture threads, which live for the whole run. They take
// the whole run's events from zelto_main, start and stop with the soft device's stream gates among
// them, and stop on their own worker stop events.
#include "common/shell_events.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "softdev/device_events.h"
#include "softdev/soft_device.h"

namespace zelto::media {

// What a re-route thread reaches for the whole run: the device whose rings it moves and whose
// rates it sets, the media streams (whether an endpoint of the device is there, as its watcher
// sees), the whole run's events and the user interface its warnings go to. The program wires one
// at start and hands it to both threads.
struct RerouteContext {
  SoftDevice& device;
  MediaStreams& streams;
  const DeviceEvents& events;
  ShellEvents& shell;
};

void audio_render_shared_mode_thread(const RerouteContext& c);
void audio_capture_shared_mode_thread(const RerouteContext& c);

}  // namespace zelto::media
