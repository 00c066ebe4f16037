/*
 * Keeps the phone's and the PC's SRTP keys behind one mutex. A new phone key is stored and marked
 * changed. The receive side takes it once and clears the mark. The PC key is stored whole and
 * copied out whole.
 */
#include "media/rtp/srtp_keys.h"

#include <cstring>

namespace zelto::media {

bool srtp_key_all_zero(const uint8_t* key) {
  uint8_t any = 0;
  // ORs all kSrtpKeyOctets octets into one byte, which stays 0 only when every octet is 0; a key
  // whose last octet alone is 0x01 gives 1, so false.
  for (std::size_t i = 0; i < kSrtpKeyOctets; ++i) any |= key[i];
  return any == 0;
}

bool SrtpKeys::install_phone_srtp_key(const uint8_t* key) {
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  // Installing the key already held leaves the changed mark as it was, so a repeat does not make
  // the receive side build a new session.
  if (std::memcmp(ipp_srtp_key, key, kSrtpKeyOctets) == 0) return false;
  std::memcpy(ipp_srtp_key, key, kSrtpKeyOctets);
  ipp_srtp_key_changed = 1;
  return true;
}

bool SrtpKeys::take_phone_srtp_key(bool first_due, uint8_t out[kSrtpKeyOctets]) {
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  // first_due counts only once a key was installed: with the all-zero initial key and no change,
  // this returns false and `out` is left untouched.
  const bool first = first_due && !srtp_key_all_zero(ipp_srtp_key);
  if (ipp_srtp_key_changed == 0 && !first) return false;
  std::memcpy(out, ipp_srtp_key, kSrtpKeyOctets);
  ipp_srtp_key_changed = 0;
  return true;
}

PhoneSrtpKeyView SrtpKeys::phone_srtp_key() const {
  PhoneSrtpKeyView view;
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  std::memcpy(view.key.data(), ipp_srtp_key, kSrtpKeyOctets);
  view.changed = ipp_srtp_key_changed;
  return view;
}

void SrtpKeys::set_pc_app_srtp_key(const uint8_t (&key)[kSrtpKeyOctets + 1]) {
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  std::memcpy(pc_app_srtp_key, key, sizeof pc_app_srtp_key);
}

PcAppSrtpKey SrtpKeys::pc_app_srtp_key_copy() const {
  PcAppSrtpKey key;
  std::lock_guard<std::mutex> guard(srtp_key_lock);
  std::memcpy(key.data(), pc_app_srtp_key, key.size());
  return key;
}

}  // namespace zelto::media
