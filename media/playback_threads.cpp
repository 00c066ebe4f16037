#include "media/playback_threads.h"

#include <vector>

#include "media/reroute_threads.h"
#include "platform/event.h"
#include "platform/thread.h"

namespace {

// Until the audio paths exist, the threads hold their places in the session and end when asked.
void wait_for_stop(const char* event_name) {
  std::vector<platform::Waitable*> waits = {platform::this_worker_stop_event().get()};
  platform::Event stop;
  if (event_name != nullptr) stop = platform::create_event(event_name, platform::ResetMode::Manual, false);
  if (stop) waits.push_back(stop.get());
  platform::wait_any(waits, platform::kInfinite);
}

}  // namespace

void zelto_audio_render_playback() {
  if (platform::Event ready = platform::create_event(kAudPbDoneEventName, platform::ResetMode::Auto, false)) ready->set();
  wait_for_stop(kPbShutdownEventName);
}

void zelto_audio_capture_playback() { wait_for_stop(kCpShutdownEventName); }

void zelto_th_samples_receive() { wait_for_stop(nullptr); }
