#pragma once
// The audio re-route mode's render and capture threads, which live for the whole run.

inline constexpr const char* kAudRenderDoneEventName = "Local\\CORVALA_ZELTO_AUD_RENDER_DONE_EVENT";
inline constexpr const char* kAudCaptureDoneEventName = "Local\\CORVALA_ZELTO_AUD_CAPTURE_DONE_EVENT";
inline constexpr const char* kPbShutdownEventName = "Local\\CORVALA_ZELTO_PB_SHUTDOWN";
inline constexpr const char* kCpShutdownEventName = "Local\\CORVALA_ZELTO_CP_SHUTDOWN";
inline constexpr const char* kCpStartStopEventName = "Local\\CORVALA_ZELTO_CP_START_STOP_EVENT";
inline constexpr const char* kPbStartStopEventName = "Local\\CORVALA_ZELTO_PB_START_STOP_EVENT";

void audio_render_shared_mode_thread();
void audio_capture_shared_mode_thread();
