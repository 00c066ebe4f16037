#pragma once
// The playback-mode audio threads of one session. Each takes the plug-in's events from the session
// and stops on its own worker stop event.
#include "media/media_namespace.h"
#include "softdev/device_events.h"

namespace zelto::media {

// The render thread; sets `events.pb_ready` once it has initialised.
void zelto_audio_render_playback(const DeviceEvents& events);
// The capture-pacing thread.
void zelto_audio_capture_playback(const DeviceEvents& events);
// The receive thread.
void zelto_th_samples_receive(const DeviceEvents& events);

}  // namespace zelto::media
