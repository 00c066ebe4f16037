#include "media/playback/qos.h"

#include "common/log.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "platform/net/socket_qos.h"

namespace zelto::media {

namespace {

constexpr int kMarked = 1;
constexpr int kNotMarked = -1;

}  // namespace

// Linux has no flow handle to create first: the marking is an option of the socket itself, so
// nothing is left to close when the session closes media_socket.
int media_socket_qos(int traffic_type) {
  const platform::Dword err = platform::socket_add_to_qos_flow(media_streams().media_socket.native(), traffic_type);
  if (err != platform::kErrorSuccess) {
    log_err("setPlaybackQoS", __LINE__, "QOSAddSocketToFlow failed. Error: %d\n", static_cast<int>(err));
    return kNotMarked;
  }
  log_msg(ZELTO_DBG_WRN, "Set to traffic type %d\n", traffic_type);
  return kMarked;
}

}  // namespace zelto::media
