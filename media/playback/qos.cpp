#include "media/playback/qos.h"

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"

namespace zelto::media {

namespace {

constexpr int kMarked = 1;
constexpr int kNotMarked = -1;

}  // namespace

// Linux has no flow handle to create first: the marking is an option of the socket itself, so
// nothing is left to close when the session closes media_socket. The socket marks itself: the
// debug console may ask while the session closes it, and a descriptor number read beforehand
// could by then belong to another socket.
int media_socket_qos(MediaStreams& streams, int traffic_type) {
  const platform::Dword err = streams.media_socket.add_to_qos_flow(traffic_type);
  if (err != platform::kErrorSuccess) {
    log_err("setPlaybackQoS", __LINE__, "QOSAddSocketToFlow failed. Error: %d\n", static_cast<int>(err));
    return kNotMarked;
  }
  log_msg(ZELTO_DBG_WRN, "Set to traffic type %d\n", traffic_type);
  return kMarked;
}

}  // namespace zelto::media
