#pragma once
// The audio re-route mode's render and capture threads, which live for the whole run. They take
// the whole run's events from zelto_main, start and stop with the soft device's stream gates among
// them, and stop on their own worker stop events.
#include "media/media_namespace.h"
#include "softdev/device_events.h"

namespace zelto::media {

void audio_render_shared_mode_thread(const DeviceEvents& events);
void audio_capture_shared_mode_thread(const DeviceEvents& events);

}  // namespace zelto::media
