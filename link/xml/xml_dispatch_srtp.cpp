#include "link/xml/xml_dispatch_srtp.h"

#include <cstring>
#include <mutex>

#include "media/rtp/srtp_keys.h"


bool install_phone_srtp_key(const uint8_t* key) {
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  if (std::memcmp(ipp_srtp_key, key, kSrtpKeyOctets) == 0) return false;
  std::memcpy(ipp_srtp_key, key, kSrtpKeyOctets);
  ipp_srtp_key_changed = 1;
  return true;
}

void mark_phone_srtp_key_received() { ipp_srtp_key_received.store(1); }

void set_srtp_encryption(int on) { srtp_encryption.store(on); }

void request_new_rtp_stream() { rtp_new_stream.store(1); }
