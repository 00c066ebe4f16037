#pragma once
// The call's media streams: the speaker stream the PC sends to the phone and the microphone stream
// it receives from it, in playback mode over one UDP socket. The session hands the socket and the
// phone's media address over; the phone link and the soft USB device switch the streams on and off
// and hand the SRTP keys over; the render and receive threads use them.
//
// One program-lifetime instance serves every session, because the outgoing stream's counters, the
// transmit side's record of the sessions it made, and both keys outlive a session (a reconnect
// continues the RTP numbering, and the receive side makes its first session from the phone's key
// as it stands). A test installs a fresh one for its run.
#include <atomic>
#include <cstdint>

#include "media/rtp/rtp_header.h"
#include "media/rtp/srtp_keys.h"
#include "media/rtp/srtp_rx_side.h"
#include "media/rtp/srtp_tx_side.h"
#include "platform/net/control_socket.h"

namespace zelto::media {

struct MediaStreams {
  // Playback mode: the media UDP socket (owned by the session; other threads only kick it).
  platform::ControlSocket media_socket;
  // Playback mode: the phone's media address (network order) and media port (host order).
  std::atomic<uint32_t> media_phone_ip{0};
  std::atomic<uint16_t> media_port{0};
  // The PC's IPv4 address towards the phone (network order), which the receive thread binds to;
  // the link sets it together with its own.
  std::atomic<uint32_t> pc_ip{0};
  // The phone acknowledged the speaker / microphone stream.
  std::atomic<int> pb_session_ok{0};
  std::atomic<int> mic_session_ok{0};

  SrtpKeys srtp_keys;
  // Set (after the key is stored) when the phone's key arrived while the microphone was active.
  std::atomic<int> ipp_srtp_key_received{0};
  // Non-zero when the phone asked for SRTP in both directions.
  std::atomic<int> srtp_encryption{0};
  // The next RTP packet starts a new stream.
  std::atomic<uint16_t> rtp_new_stream{0};
  // The counters of the outgoing stream: the render thread's alone.
  RtpTxState rtp_tx_state;
  // The SRTP session of each direction: the render thread's and the receive thread's alone.
  SrtpTxSide srtp_tx;
  SrtpRxSide srtp_rx;

  // Re-route mode: whether an audio endpoint of the emulated device is still present on the PC; a
  // new session does not accept a phone until the previous device's endpoints are gone. The
  // endpoint watcher keeps it.
  std::atomic<int> phone_endpoint_present{0};

  // Drift sums of the two 10 ms pacing loops, in microseconds; cleared when a stream (re)starts so
  // that the pacing starts from a clean slate.
  std::atomic<int64_t> pb_timer_drift_us{0};
  std::atomic<int64_t> cp_timer_drift_us{0};
};

// The installed media streams, or the program's own while none is installed.
MediaStreams& media_streams();
// Makes `s` the media streams (nullptr: the program's own again); `s` must outlive its installation
// and every thread that uses it.
void install_media_streams(MediaStreams* s);
MediaStreams* installed_media_streams();

}  // namespace zelto::media
