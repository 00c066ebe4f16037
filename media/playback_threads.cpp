#include "media/playback_threads.h"

#include "media/reroute_threads.h"
#include "platform/event.h"
#include "platform/thread.h"

// Until the audio paths exist, the threads hold their places in the session and end when asked.

void zelto_audio_render_playback() {
  if (platform::Event ready = platform::create_event(kAudPbDoneEventName, platform::ResetMode::Auto, false)) ready->set();
  platform::wait_until_stopped(platform::create_event(kPbShutdownEventName, platform::ResetMode::Manual, false));
}

void zelto_audio_capture_playback() {
  platform::wait_until_stopped(platform::create_event(kCpShutdownEventName, platform::ResetMode::Manual, false));
}

void zelto_th_samples_receive() { platform::wait_until_stopped(); }
