#pragma once
// What the soft device needs of the call's media streams when the host switches its audio streams:
// the phone's acknowledgements that a switch ends, the start of a new outgoing RTP stream, the
// pacing loops' clean slate, and the PC's SRTP key handed to the render thread. The media streams
// implement it; each session hands its own to the soft device's threads in their DeviceSession.
#include <cstdint>

#include "common/srtp_key.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

class MediaControl {
 public:
  virtual ~MediaControl() = default;

  // pb_session_ok := 0: the speaker stream stopped, the phone's acknowledgement no longer holds.
  virtual void end_pb_session() = 0;
  // mic_session_ok := 0: the same for the microphone stream.
  virtual void end_mic_session() = 0;
  // ipp_srtp_key_received := 0: the next microphone stream waits for the phone's key again.
  virtual void forget_phone_srtp_key_received() = 0;
  // rtp_new_stream := 1: the next RTP packet to the phone begins a new stream.
  virtual void request_new_rtp_stream() = 0;
  // pb_timer_drift_us / cp_timer_drift_us := 0: a stream (re)starts its pacing from a clean slate.
  virtual void clear_pb_timer_drift() = 0;
  virtual void clear_cp_timer_drift() = 0;
  // pc_app_srtp_key := `key` (master key and salt, then a zero byte; all zero after a failed draw).
  virtual void set_pc_app_srtp_key(const uint8_t (&key)[kSrtpKeyOctets + 1]) = 0;
};

}  // namespace zelto::softdev
