#pragma once
// The soft device's control of the call's media streams: of one session's streams, or of whichever
// media streams are installed.
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "softdev/media_control.h"

namespace zelto::media {

class MediaStreamsControl final : public MediaControl {
 public:
  // On the streams installed at each call.
  MediaStreamsControl() = default;
  // On `streams` alone, which must outlive the control.
  explicit MediaStreamsControl(MediaStreams& streams) : streams_(&streams) {}

  void end_pb_session() override;
  void end_mic_session() override;
  void forget_phone_srtp_key_received() override;
  void request_new_rtp_stream() override;
  void clear_pb_timer_drift() override;
  void clear_cp_timer_drift() override;
  void set_pc_app_srtp_key(const uint8_t (&key)[kSrtpKeyOctets + 1]) override;

 private:
  MediaStreams& streams() const { return streams_ != nullptr ? *streams_ : media_streams(); }
  MediaStreams* const streams_ = nullptr;
};

// Installs the program's one MediaStreamsControl, for the rest of the process: a soft device thread
// a bounded join left behind may still switch a stream.
void install_media_streams_control();

}  // namespace zelto::media
