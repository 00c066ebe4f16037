#pragma once
// The soft device's control of one session's media streams.
#include "media/media_namespace.h"
#include "media/media_streams.h"
#include "softdev/media_control.h"

namespace zelto::media {

class MediaStreamsControl final : public MediaControl {
 public:
  // On `streams`, which must outlive the control.
  explicit MediaStreamsControl(MediaStreams& streams) : streams_(streams) {}

  void end_pb_session() override;
  void end_mic_session() override;
  void forget_phone_srtp_key_received() override;
  void request_new_rtp_stream() override;
  void clear_pb_timer_drift() override;
  void clear_cp_timer_drift() override;
  void set_pc_app_srtp_key(const uint8_t (&key)[kSrtpKeyOctets + 1]) override;

 private:
  MediaStreams& streams() const { return streams_; }
  MediaStreams& streams_;
};

}  // namespace zelto::media
