/*
 * Gives the soft device one MediaControl to call. NoMedia does nothing on every call and is the
 * instance `installed` starts from; install_media_control sets another one, and media_control and
 * installed_media_control read it back.
 */
#include "softdev/media_control.h"

#include "common/installed_instance.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

class NoMedia final : public MediaControl {
 public:
  void end_pb_session() override {}
  void end_mic_session() override {}
  void forget_phone_srtp_key_received() override {}
  void request_new_rtp_stream() override {}
  void clear_pb_timer_drift() override {}
  void clear_cp_timer_drift() override {}
  void set_pc_app_srtp_key(const uint8_t (&)[kSrtpKeyOctets + 1]) override {}
};

// constinit fixes both objects before any dynamic initialization runs, so they can be used during
// other static initialization.
constinit ProcessLifetime<NoMedia> no_media;
constinit InstalledInstance<MediaControl> installed{no_media.value};

}  // namespace

MediaControl& media_control() { return installed.get(); }

void install_media_control(MediaControl* control) { installed.install(control); }

MediaControl* installed_media_control() { return installed.installed(); }

}  // namespace zelto::softdev
