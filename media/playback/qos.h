#pragma once
// Marking of the playback-mode media socket for the network's quality of service: the phone names
// a DSCP value, the session maps it to one of these traffic types and asks for the marking here.
#include "media/media_namespace.h"
#include "media/media_streams.h"

namespace zelto::media {

// Traffic types, numbered as the Windows quality-of-service interface numbers them.
enum QosTrafficType : int {
  QOSTrafficTypeBestEffort = 0,
  QOSTrafficTypeBackground = 1,
  QOSTrafficTypeExcellentEffort = 2,
  QOSTrafficTypeAudioVideo = 3,
  QOSTrafficTypeVoice = 4,
  QOSTrafficTypeControl = 5,
};

// Puts the media socket of `streams` into a flow of `traffic_type` (passed on as it comes). 1 on
// success, -1 on failure.
int media_socket_qos(MediaStreams& streams, int traffic_type);

}  // namespace zelto::media
