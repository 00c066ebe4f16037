// One datagram from the network through the receive step, three ways: as plain RTP, as SRTP
// (almost always refused by the tag check, which is the road a forged datagram takes), and
// protected first with the phone's key so that the unprotected payload reaches the decoder and
// the capture ring.
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/shared_lists.h"
#include "link/pairing/session_state.h"
#include "media/playback/g722_glue.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/srtp_keys.h"
#include "media/rtp/srtp_library.h"
#include "media/rtp/srtp_session.h"
#include "softdev/audio/audio_flags.h"
#include "softdev/audio/audio_rings.h"

namespace {

constexpr uint8_t kPhoneKeySeed = 0x5A;
constexpr int kSrtpTagBytes = 10;

// The phone's side: a session with the phone's key that protects whatever SSRC it is given.
srtp_t phone_session() {
  static srtp_t session = [] {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = ipp_srtp_key;
    policy.window_size = 128;
    policy.allow_repeat_tx = 1;
    srtp_t s = nullptr;
    return srtp_create(&s, &policy) == srtp_err_status_ok ? s : nullptr;
  }();
  return session;
}

bool set_up() {
  srtp_library_init();
  {
    std::lock_guard<std::mutex> guard(srtp_key_lock);
    for (std::size_t i = 0; i < kSrtpKeyOctets; ++i) ipp_srtp_key[i] = static_cast<uint8_t>(kPhoneKeySeed + i);
  }
  zelto_srtp_rx_init();
  init_G722_to_PCM();
  mic_active.store(1);
  mic_session_ok.store(1);
  ipp_srtp_key_received.store(1);
  return phone_session() != nullptr;
}

void run(ReceiveState& st, const uint8_t* data, std::size_t size) {
  std::memset(st.datagram, 0, sizeof st.datagram);
  std::memcpy(st.datagram, data, size);
  samples_receive_step(st, static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  static ReceiveState st;
  size = std::min(size, kMaxMediaDatagramBytes);

  srtp_encryption.store(0);
  run(st, data, size);

  srtp_encryption.store(1);
  {
    // A fresh receive session for every input, so that the replay window never hides a case.
    std::lock_guard<std::mutex> guard(srtp_key_lock);
    ipp_srtp_key_changed = 1;
  }
  run(st, data, size);

  const std::size_t plain = std::min(size, kMaxMediaDatagramBytes - kSrtpTagBytes);
  uint8_t packet[kRtpPacketBufferBytes] = {};
  std::memcpy(packet, data, plain);
  int len = static_cast<int>(plain);
  if (srtp_protect(phone_session(), packet, &len) == srtp_err_status_ok) {
    {
      std::lock_guard<std::mutex> guard(srtp_key_lock);
      ipp_srtp_key_changed = 1;
    }
    run(st, packet, static_cast<std::size_t>(len));
  }
  return 0;
}
