#include "link/xml/xml_dispatch_srtp.h"

#include "link/link_namespace.h"
#include "media/media_streams.h"

namespace zelto::link {

bool install_phone_srtp_key(const uint8_t* key) { return media_streams().srtp_keys.install_phone_srtp_key(key); }

void mark_phone_srtp_key_received() { media_streams().ipp_srtp_key_received.store(1); }

void set_srtp_encryption(int on) { media_streams().srtp_encryption.store(on); }

void request_new_rtp_stream() { media_streams().rtp_new_stream.store(1); }

}  // namespace zelto::link
