/*
 * Carries out the soft device's media requests on the one MediaStreams given at construction, each
 * as a single store that clears or raises one flag or drift sum.
 */
#include "media/media_streams_control.h"

namespace zelto::media {

void MediaStreamsControl::end_pb_session() { streams().pb_session_ok.store(0); }

void MediaStreamsControl::end_mic_session() { streams().mic_session_ok.store(0); }

void MediaStreamsControl::forget_phone_srtp_key_received() { streams().ipp_srtp_key_received.store(0); }

void MediaStreamsControl::request_new_rtp_stream() { streams().rtp_new_stream.store(1); }

void MediaStreamsControl::clear_pb_timer_drift() { streams().pb_timer_drift_us.store(0); }

void MediaStreamsControl::clear_cp_timer_drift() { streams().cp_timer_drift_us.store(0); }

// The key array holds one octet more than kSrtpKeyOctets and is handed to SrtpKeys whole.
void MediaStreamsControl::set_pc_app_srtp_key(const uint8_t (&key)[kSrtpKeyOctets + 1]) {
  streams().srtp_keys.set_pc_app_srtp_key(key);
}

}  // namespace zelto::media
