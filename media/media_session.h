#pragma once
// One call's media as the playback threads of a session reach it: the device whose rings the audio
// moves through, the plug-in's view of the host's streams, the media streams (socket, phone
// address, keys, RTP counters), the plug-in's events and the run. The session makes one per plug-in and hands it to
// each audio thread, which hands it to every tick and step; two calls side by side share nothing a step touches.
#include "common/run.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "softdev/device_events.h"
#include "softdev/device_session_state.h"
#include "softdev/soft_device.h"

namespace zelto::media {

struct MediaSession {
  SoftDevice& device;
  const DeviceSessionState& state;
  MediaStreams& streams;
  const DeviceEvents& events;
  const Run& run;
};

}  // namespace zelto::media
