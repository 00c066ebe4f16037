#pragma once
// The SRTP keys that the phone link and the soft USB device hand to the audio threads: the
// phone's key for the stream it sends, and the PC's key for the stream it receives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/srtp_key.h"
#include "media/media_namespace.h"

namespace zelto::media {

// Whether `key` (kSrtpKeyOctets octets) is all zero: what a failed draw leaves, and what the phone's
// key is before the phone gave one.
bool srtp_key_all_zero(const uint8_t* key);

// The PC's master key and salt followed by a zero byte, as the soft device draws it.
using PcAppSrtpKey = std::array<uint8_t, kSrtpKeyOctets + 1>;

// The phone's key and whether the receive side has yet to take it, as one consistent view.
struct PhoneSrtpKeyView {
  std::array<uint8_t, kSrtpKeyOctets> key{};
  int changed = 0;
};

// Both keys behind the one lock that guards them; every operation holds it for one copy at most.
class SrtpKeys {
 public:
  // Dispatch: stores `key` (kSrtpKeyOctets octets) as the phone's key when it differs from the key
  // held, and then marks it changed. true when it differed.
  bool install_phone_srtp_key(const uint8_t* key);
  // Receive thread: when the phone's key changed since it was last taken, or `first_due` and the
  // phone has given a key, copies it into `out`, clears the mark and returns true.
  bool take_phone_srtp_key(bool first_due, uint8_t out[kSrtpKeyOctets]);
  PhoneSrtpKeyView phone_srtp_key() const;

  // Soft device at each speaker start in playback mode (all zero when the draw failed).
  void set_pc_app_srtp_key(const uint8_t (&key)[kSrtpKeyOctets + 1]);
  // Render thread, when it makes a transmit session.
  PcAppSrtpKey pc_app_srtp_key_copy() const;

 private:
  // Guards ipp_srtp_key and ipp_srtp_key_changed between the dispatch and the receive thread, and
  // pc_app_srtp_key between the soft USB device and the render thread.
  mutable std::mutex srtp_key_lock;
  uint8_t ipp_srtp_key[kSrtpKeyOctets] = {};         // under srtp_key_lock
  int ipp_srtp_key_changed = 0;                      // under srtp_key_lock
  uint8_t pc_app_srtp_key[kSrtpKeyOctets + 1] = {};  // under srtp_key_lock
};

}  // namespace zelto::media
