#include "media/media_streams_control.h"

#include "media/media_streams.h"

namespace zelto::media {

void MediaStreamsControl::end_pb_session() { media_streams().pb_session_ok.store(0); }

void MediaStreamsControl::end_mic_session() { media_streams().mic_session_ok.store(0); }

void MediaStreamsControl::forget_phone_srtp_key_received() { media_streams().ipp_srtp_key_received.store(0); }

void MediaStreamsControl::request_new_rtp_stream() { media_streams().rtp_new_stream.store(1); }

void MediaStreamsControl::clear_pb_timer_drift() { media_streams().pb_timer_drift_us.store(0); }

void MediaStreamsControl::clear_cp_timer_drift() { media_streams().cp_timer_drift_us.store(0); }

void MediaStreamsControl::set_pc_app_srtp_key(const uint8_t (&key)[kSrtpKeyOctets + 1]) {
  media_streams().srtp_keys.set_pc_app_srtp_key(key);
}

void install_media_streams_control() {
  static MediaStreamsControl control;
  install_media_control(&control);
}

}  // namespace zelto::media
