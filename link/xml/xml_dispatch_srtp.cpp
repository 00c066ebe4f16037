/*
 * Thin wrappers that pass the phone's SRTP key and the switches the audio threads read to the
 * session's media streams: the key goes through srtp_keys, and each flag is one atomic store.
 */
#include "link/xml/xml_dispatch_srtp.h"

#include "link/link_namespace.h"
#include "media/media_streams.h"

namespace zelto::link {

bool install_phone_srtp_key(MediaStreams& streams, const uint8_t* key) {
  return streams.srtp_keys.install_phone_srtp_key(key);
}

void mark_phone_srtp_key_received(MediaStreams& streams) { streams.ipp_srtp_key_received.store(1); }

void set_srtp_encryption(MediaStreams& streams, int on) { streams.srtp_encryption.store(on); }

void request_new_rtp_stream(MediaStreams& streams) { streams.rtp_new_stream.store(1); }

}  // namespace zelto::link
