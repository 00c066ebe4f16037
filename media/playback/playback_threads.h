#pragma once
// The playback-mode audio threads of one session. Each takes the session's call (device, streams,
// events, run) and stops on its own worker stop event.
#include "media/media_namespace.h"
#include "media/media_session.h"

namespace zelto::media {

// The render thread; sets `s.events.pb_ready` once it has initialised.
void zelto_audio_render_playback(const MediaSession& s);
// The capture-pacing thread.
void zelto_audio_capture_playback(const MediaSession& s);
// The receive thread.
void zelto_th_samples_receive(const MediaSession& s);

}  // namespace zelto::media
