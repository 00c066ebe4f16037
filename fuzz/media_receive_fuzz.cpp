// One datagram from the network through the receive step, three ways: as plain RTP, as SRTP
// (almost always refused by the tag check, which is the road a forged datagram takes), and
// protected first with the phone's key so that the unprotected payload reaches the decoder and
// the capture ring.
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/media_streams.h"
#include "media/playback/g722_glue.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/srtp_library.h"
#include "media/rtp/srtp_session.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/device_session_state.h"
#include "softdev/soft_device.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

namespace {

constexpr uint8_t kPhoneKeySeed = 0x5A;
constexpr int kSrtpTagBytes = 10;

uint8_t phone_key[kSrtpKeyOctets];

// The host's streams as the call sees them: the microphone stays open.
DeviceSessionState& host() {
  static DeviceSessionState state;
  return state;
}

// The phone's side: a session with the phone's key that protects whatever SSRC it is given.
srtp_t phone_session() {
  static srtp_t session = [] {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = phone_key;
    policy.window_size = 128;
    policy.allow_repeat_tx = 1;
    srtp_t s = nullptr;
    return srtp_create(&s, &policy) == srtp_err_status_ok ? s : nullptr;
  }();
  return session;
}

bool set_up() {
  srtp_library_init();
  for (std::size_t i = 0; i < kSrtpKeyOctets; ++i) phone_key[i] = static_cast<uint8_t>(kPhoneKeySeed + i);
  MediaStreams& m = media_streams();
  m.srtp_keys.install_phone_srtp_key(phone_key);
  zelto_srtp_rx_init(media_streams());
  host().mic_active.store(1);
  m.mic_session_ok.store(1);
  m.ipp_srtp_key_received.store(1);
  return phone_session() != nullptr;
}

// The receive thread's own session ends and a new one is made from the phone's key at the next
// datagram, as when a receive thread starts.
void fresh_receive_session() {
  zelto_srtp_rx_shutdown(media_streams());
  zelto_srtp_rx_init(media_streams());
}

// The call the step works for: the program's own device and streams.
const MediaSession& call() {
  static const DeviceEvents events;
  static const Run run{program(), settings()};
  static const MediaSession session{soft_device(), host(), media_streams(), events, run};
  return session;
}

void run(ReceiveState& st, const uint8_t* data, std::size_t size) {
  std::memset(st.datagram, 0, sizeof st.datagram);
  std::memcpy(st.datagram, data, size);
  samples_receive_step(call(), st, static_cast<int>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up();
  if (!ready) return 0;
  static ReceiveState st;
  [[maybe_unused]] static const int decoder_status = st.decoder.init_G722_to_PCM();
  size = std::min(size, kMaxMediaDatagramBytes);

  std::atomic<int>& srtp_encryption = media_streams().srtp_encryption;
  srtp_encryption.store(0);
  run(st, data, size);

  srtp_encryption.store(1);
  // A fresh receive session for every input, so that the replay window never hides a case.
  fresh_receive_session();
  run(st, data, size);

  const std::size_t plain = std::min(size, kMaxMediaDatagramBytes - kSrtpTagBytes);
  uint8_t packet[kRtpPacketBufferBytes] = {};
  std::memcpy(packet, data, plain);
  int len = static_cast<int>(plain);
  if (srtp_protect(phone_session(), packet, &len) == srtp_err_status_ok) {
    fresh_receive_session();
    run(st, packet, static_cast<std::size_t>(len));
  }
  return 0;
}
