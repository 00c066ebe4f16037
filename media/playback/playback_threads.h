#pragma once
// The playback-mode audio threads of one session.

inline constexpr const char* kAudPbDoneEventName = "Local\\CORVALA_ZELTO_AUD_PB_DONE_EVENT";

// The render thread; sets kAudPbDoneEventName once it has initialised.
void zelto_audio_render_playback();
// The capture-pacing thread.
void zelto_audio_capture_playback();
// The receive thread (ends through its worker stop event).
void zelto_th_samples_receive();
