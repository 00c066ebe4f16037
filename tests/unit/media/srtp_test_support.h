#pragma once
// Shared by the SRTP tests: a fixture with both sides set up and keys in place, and session calls
// that count and fail on request.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/srtp_key.h"
#include "media/rtp/rtp_header.h"
#include "media/rtp/srtp_keys.h"
#include "media/rtp/srtp_library.h"
#include "media/rtp/srtp_session.h"
#include "tests/support/media_streams_scope.h"

namespace srtp_test {

using namespace zelto::common;
using namespace zelto::media;

using Key = std::array<uint8_t, kSrtpKeyOctets>;
using Packet = std::array<uint8_t, kRtpPacketBufferBytes>;
inline constexpr int kG722FrameBytes = 80;

inline Key key_of(uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 7 * i + 1);
  return k;
}

// The soft device's part: a speaker start draws the PC's key.
inline void pc_key_drawn(const Key& k) {
  uint8_t key[kSrtpKeyOctets + 1] = {};
  std::memcpy(key, k.data(), k.size());
  media_streams().srtp_keys.set_pc_app_srtp_key(key);
}

// The dispatch's part: a phone key arrives.
inline void phone_sends_key(const Key& k) { media_streams().srtp_keys.install_phone_srtp_key(k.data()); }

// The phone's transmit side: protects an RTP packet in place with `k` as the phone would, with a
// session of its own outside the counted calls. The protected length, or -1.
inline int protect_as_phone(uint8_t* packet, int len, const Key& k) {
  if (srtp_library_init() != srtp_err_status_ok) return -1;
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  Key key = k;
  policy.key = key.data();
  policy.window_size = 128;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return -1;
  int n = len;
  const bool ok = srtp_protect(session, packet, &n) == srtp_err_status_ok;
  srtp_dealloc(session);
  return ok ? n : -1;
}

// Counts session calls and makes the next N of a kind fail. The transmit and receive sides call
// it from their own threads.
struct CallScript {
  std::atomic<int> creates{0};
  std::atomic<int> protects{0};
  std::atomic<int> fail_creates{0};
  std::atomic<int> fail_protects{0};
  // Takes one of the failures asked for, if any is left.
  static bool take(std::atomic<int>& left) {
    int n = left.load();
    while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }
  void reset() {
    creates = 0;
    protects = 0;
    fail_creates = 0;
    fail_protects = 0;
  }
};
inline CallScript script;
inline const SrtpCalls kScriptedCalls = {
    [](srtp_t* s, const srtp_policy_t* p) {
      ++script.creates;
      if (CallScript::take(script.fail_creates)) {
        return srtp_err_status_alloc_fail;
      }
      return kLibSrtpCalls.create(s, p);
    },
    kLibSrtpCalls.dealloc,
    [](srtp_t s, void* pkt, int* len) {
      ++script.protects;
      if (CallScript::take(script.fail_protects)) {
        return srtp_err_status_cipher_fail;
      }
      return kLibSrtpCalls.protect(s, pkt, len);
    },
    kLibSrtpCalls.unprotect,
};

// A G.722-sized payload of a recognisable pattern, packed by build_rtp_header.
inline int make_packet(Packet& p, uint8_t seed) {
  for (int i = 0; i < kG722FrameBytes; ++i) p[static_cast<std::size_t>(i)] = static_cast<uint8_t>(seed + i);
  return build_rtp_header(media_streams(), p.data(), kG722FrameBytes);
}

// Both sides of the streams installed now, set up as their threads set them up and freed when the
// scope ends (declared after the streams' own scope, so that it ends first).
struct SidesRunning {
  SidesRunning() {
    EXPECT_EQ(zelto_srtp_tx_init(media_streams()), 1);
    EXPECT_EQ(zelto_srtp_rx_init(media_streams()), 1);
  }
  ~SidesRunning() {
    zelto_srtp_tx_shutdown(media_streams());
    zelto_srtp_rx_shutdown(media_streams());
  }
  SidesRunning(const SidesRunning&) = delete;
  SidesRunning& operator=(const SidesRunning&) = delete;
};

class SrtpSides : public ::testing::Test {
 protected:
  void SetUp() override {
    script.reset();
    set_srtp_calls(&kScriptedCalls);
    media_->srtp_encryption.store(1);
    media_->rtp_new_stream.store(1);
    // A key of its own per test: the transmit side never makes a second session for a key and
    // SSRC it has used, and every test starts the SSRC afresh.
    static uint8_t tests_run = 0;
    pc_key_ = key_of(++tests_run);
    pc_key_drawn(pc_key_);
    // The phone speaks with the PC's key here, so one side's packets unprotect on the other.
    phone_sends_key(pc_key_);
    ASSERT_EQ(zelto_srtp_tx_init(media_streams()), 1);
    ASSERT_EQ(zelto_srtp_rx_init(media_streams()), 1);
  }
  void TearDown() override {
    zelto_srtp_tx_shutdown(media_streams());
    zelto_srtp_rx_shutdown(media_streams());
    EXPECT_EQ(srtp_live_sessions(), 0);
    set_srtp_calls(nullptr);
  }

  MediaStreamsScope media_;
  Key pc_key_;
};

}  // namespace srtp_test
