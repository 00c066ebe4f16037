#pragma once
// The hand-over of the phone's SRTP key and switches to the audio threads, through the session's
// media streams.
#include <cstddef>
#include <cstdint>

#include "link/link_namespace.h"
#include "media/media_streams.h"

namespace zelto::link {

// Stores `key` (kSrtpKeyOctets octets) as `streams`' ipp_srtp_key when it differs from the key
// held, and then sets ipp_srtp_key_changed. true when it differed.
bool install_phone_srtp_key(MediaStreams& streams, const uint8_t* key);

// ipp_srtp_key_received := 1 (after the lock is released).
void mark_phone_srtp_key_received(MediaStreams& streams);
// srtp_encryption := on (0 or 1).
void set_srtp_encryption(MediaStreams& streams, int on);
// The next RTP packet starts a new stream.
void request_new_rtp_stream(MediaStreams& streams);

}  // namespace zelto::link
