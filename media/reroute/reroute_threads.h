#pragma once
// The audio re-route mode's render and capture threads, which live for the whole run. They start
// and stop with the soft device's stream gates (link_events.h).
#include "softdev/usbip/link_events.h"

inline constexpr const char* kAudRenderDoneEventName = "Local\\CORVALA_ZELTO_AUD_RENDER_DONE_EVENT";
inline constexpr const char* kAudCaptureDoneEventName = "Local\\CORVALA_ZELTO_AUD_CAPTURE_DONE_EVENT";

void audio_render_shared_mode_thread();
void audio_capture_shared_mode_thread();
