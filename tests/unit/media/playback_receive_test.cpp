// The receive step: datagrams from the phone become capture slots, one per whole G.722 frame,
// only while the phone acknowledged the microphone stream and, with SRTP, sent its key.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/shared_lists.h"
#include "link/session_state.h"
#include "media/g722_glue.h"
#include "media/playback_ticks.h"
#include "media/rtp_header.h"
#include "softdev/audio_flags.h"
#include "softdev/audio_rings.h"
#include "tests/support/log_capture.h"
#include "tests/unit/media/srtp_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An RTP datagram as the phone sends it: a header and `payload_len` code bytes.
Bytes phone_datagram(std::size_t payload_len, uint8_t seed) {
  Bytes d(kRtpHeaderBytes + payload_len);
  d[0] = 0x80;
  d[1] = kRtpPayloadTypeG722;
  for (std::size_t i = 0; i < payload_len; ++i) d[kRtpHeaderBytes + i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return d;
}

// The PCM a reset decoder makes of the datagram's whole frames, one block per frame.
std::vector<Bytes> decoded(const Bytes& d) {
  G722DecoderContext dec;
  dec.init();
  std::vector<Bytes> out;
  for (std::size_t off = kRtpHeaderBytes; off + kG722FrameBytes <= d.size(); off += kG722FrameBytes) {
    int16_t pcm[kPcmBlockSamples];
    EXPECT_EQ(dec.decode(d.data() + off, pcm), kG722ToPcmBytes);
    out.emplace_back(reinterpret_cast<uint8_t*>(pcm), reinterpret_cast<uint8_t*>(pcm) + kPcmBlockBytes);
  }
  return out;
}

int16_t write_index() {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  return cp_write_index;
}

// The slots stored since `from`, in order.
std::vector<Bytes> slots_since(int16_t from) {
  std::lock_guard<std::mutex> guard(cp_ring_lock);
  std::vector<Bytes> out;
  for (int16_t i = from; i != cp_write_index; i = static_cast<int16_t>((i + 1) % kRingSlots)) {
    const CaptureSlot& s = cp_ring[i % kRingSlots];
    EXPECT_EQ(s.full, 1);
    EXPECT_EQ(s.channels, 1);
    out.emplace_back(s.data, s.data + s.length);
  }
  return out;
}

void open_mic() {
  mic_active.store(1);
  mic_session_ok.store(1);
  srtp_encryption.store(0);
  ipp_srtp_key_received.store(0);
  init_G722_to_PCM();
}

void close_mic() {
  mic_active.store(0);
  mic_session_ok.store(0);
  srtp_encryption.store(0);
  ipp_srtp_key_received.store(0);
}

int receive(ReceiveState& st, const Bytes& d) {
  std::memcpy(st.datagram, d.data(), d.size());
  return samples_receive_step(st, static_cast<int>(d.size()));
}

class ReceiveStep : public ::testing::Test {
 protected:
  void SetUp() override { open_mic(); }
  void TearDown() override { close_mic(); }
  ReceiveState st_;
};

TEST_F(ReceiveStep, WholeFramesBecomeSlotsInOrder) {
  struct Case {
    std::size_t payload;
    int slots;
  };
  const Case cases[] = {
      {80, 1},   // 92-byte datagram
      {160, 2},  // 172-byte datagram
      {90, 1},   // the last 10 bytes are ignored
      {79, 0},   // no whole frame
      {0, 0},    // header only
      {240, 3},  // a full read
  };
  uint8_t seed = 0;
  for (const Case& c : cases) {
    init_G722_to_PCM();  // each datagram from a reset decoder, as the reference
    const Bytes d = phone_datagram(c.payload, ++seed);
    const int16_t before = write_index();
    EXPECT_EQ(receive(st_, d), c.slots) << c.payload;
    EXPECT_EQ(slots_since(before), decoded(d)) << c.payload;
  }
}

TEST_F(ReceiveStep, ShortDatagramsStoreNothing) {
  const int16_t before = write_index();
  for (int len : {0, 1, 11, 12}) {
    std::memset(st_.datagram, 0x55, sizeof st_.datagram);
    EXPECT_EQ(samples_receive_step(st_, len), 0) << len;
  }
  EXPECT_EQ(write_index(), before);
  EXPECT_EQ(st_.drops, 0u);  // ignored, not dropped
}

TEST_F(ReceiveStep, WithoutAcknowledgementOrKeyDatagramsAreDroppedAndCounted) {
  struct Case {
    const char* name;
    int active, ok, srtp, key;
  };
  const Case cases[] = {
      {"mic not active", 0, 1, 0, 0},
      {"no acknowledgement", 1, 0, 0, 0},
      {"srtp without the phone's key", 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture log(ZELTO_DBG_WRN);
    mic_active.store(c.active);
    mic_session_ok.store(c.ok);
    srtp_encryption.store(c.srtp);
    ipp_srtp_key_received.store(c.key);
    st_.drops = 0;
    const int16_t before = write_index();
    const Bytes d = phone_datagram(80, 9);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(receive(st_, d), 0) << c.name;
    EXPECT_EQ(log.count("Droping received Mic data Due to No ACK or No Key from DeskPhone"), 0) << c.name;
    receive(st_, d);  // the 51st drop
    EXPECT_EQ(log.count("Droping received Mic data Due to No ACK or No Key from DeskPhone"), 1) << c.name;
    for (int i = 0; i < 51; ++i) receive(st_, d);
    EXPECT_EQ(log.count("Droping received Mic data Due to No ACK or No Key from DeskPhone"), 2) << c.name;
    EXPECT_EQ(write_index(), before) << c.name;
  }
}

// With SRTP the phone protects with its key; here the phone's key is the PC's, so the PC's own
// transmit side plays the phone.
class ReceiveStepSrtp : public srtp_test::SrtpSides {
 protected:
  void SetUp() override {
    srtp_test::SrtpSides::SetUp();
    open_mic();
    srtp_encryption.store(1);
    ipp_srtp_key_received.store(1);
  }
  void TearDown() override {
    close_mic();
    srtp_test::SrtpSides::TearDown();
  }
  // A protected datagram with an 80-byte payload.
  Bytes protected_datagram(uint8_t seed, Bytes* plain) {
    srtp_test::Packet p{};
    const int len = srtp_test::make_packet(p, seed);
    plain->assign(p.begin(), p.begin() + len);
    const int out = rtp_to_srtp(p.data(), len);
    return Bytes(p.begin(), p.begin() + out);
  }
  ReceiveState st_;
};

TEST_F(ReceiveStepSrtp, ProtectedDatagramStoresOneSlotAfterUnprotection) {
  Bytes plain;
  const Bytes d = protected_datagram(3, &plain);
  ASSERT_EQ(d.size(), 102u);
  const int16_t before = write_index();
  EXPECT_EQ(receive(st_, d), 1);
  EXPECT_EQ(slots_since(before), decoded(plain));
}

TEST_F(ReceiveStepSrtp, DatagramThatFailsUnprotectionIsDiscardedWithoutCounting) {
  Bytes plain;
  Bytes d = protected_datagram(4, &plain);
  d[20] ^= 0x01;  // the tag no longer matches
  const int16_t before = write_index();
  EXPECT_EQ(receive(st_, d), 0);
  EXPECT_EQ(write_index(), before);
  EXPECT_EQ(st_.drops, 0u);
}

}  // namespace
