// The playback render tick: one block from the playback ring to the phone as G.722 in RTP (SRTP
// when asked for), the completion for the link thread in every tick, and the log throttles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "media/playback/g722_glue.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/rtp_header.h"
#include "platform/os/event.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/unit/media/srtp_test_support.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> sent;
int send_error = 0;

long record_send(MediaStreams&, const uint8_t* packet, std::size_t len, int* err) {
  if (send_error != 0) {
    *err = send_error;
    return -1;
  }
  sent.emplace_back(packet, packet + len);
  return static_cast<long>(len);
}

// A recognisable block of speaker audio.
std::vector<int16_t> tone(int seed) {
  std::vector<int16_t> pcm(kPcmBlockSamples);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 397 + seed * 1000) % 8000 - 4000);
  return pcm;
}

void store_slot(const std::vector<int16_t>& pcm) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  ASSERT_TRUE(soft_device().pb_ring.store_out_request(UsbipRequestHeader{}, {bytes, kPcmBlockBytes}));
}

std::size_t notices() { return soft_device().pb_ring.consumed_notices().size(); }

// What the phone should receive for these blocks, coded from a reset encoder.
std::vector<Bytes> expected_frames(const std::vector<std::vector<int16_t>>& blocks) {
  G722EncoderContext enc;
  enc.init_PCM_to_G722();
  std::vector<Bytes> out;
  for (const auto& b : blocks) {
    Bytes f(kG722FrameBytes);
    enc.PCM_to_G722(b.data(), f.data());
    out.push_back(f);
  }
  return out;
}

// The session's events as the render tick sees them: only its completion.
DeviceEvents completing_on(const platform::Event& pb_complete) {
  DeviceEvents ev;
  ev.pb_complete = pb_complete;
  return ev;
}

class RenderTick : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_audio_rings(soft_device());
    sent.clear();
    send_error = 0;
    media_->pb_session_ok.store(1);
    st_.encoder.init_PCM_to_G722();
    st_.send = record_send;
  }
  void TearDown() override { reset_audio_rings(soft_device()); }

  MediaStreamsScope media_;
  RenderTickState st_{kPcmBlockBytes};
  platform::Event complete_ = platform::create_event(platform::ResetMode::Auto, false);
  DeviceEvents events_ = completing_on(complete_);
  const zelto::common::Run run_{program(), settings()};
  const DeviceSessionState host_;
  const MediaSession session_{soft_device(), host_, *media_, events_, run_};
};

TEST_F(RenderTick, EmptyRingSendsCodedSilenceAndCompletes) {
  for (int i = 0; i < 3; ++i) {
    render_tick(session_, st_);
    EXPECT_TRUE(complete_->try_acquire()) << i;
  }
  const std::vector<int16_t> silence(kPcmBlockSamples, 0);
  const auto frames = expected_frames({silence, silence, silence});
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].size(), kRtpHeaderBytes + kG722FrameBytes);
    EXPECT_EQ(Bytes(sent[i].begin() + kRtpHeaderBytes, sent[i].end()), frames[i]);
    RtpHeader h;
    ASSERT_TRUE(decode_rtp_header(sent[i].data(), sent[i].size(), &h));
    EXPECT_EQ(h.sequence, kRtpFirstSequence + i);
    EXPECT_EQ(h.ssrc, kRtpSsrcWithoutSrtp);
    EXPECT_FALSE(h.marker);
  }
  EXPECT_EQ(sent[0][kRtpHeaderBytes], 0xFA);  // G.722's code for silence after a reset
  EXPECT_EQ(notices(), 0u);                   // nothing was consumed
}

TEST_F(RenderTick, StoredBlocksGoOutInOrderAndAreConsumed) {
  const auto a = tone(1), b = tone(2);
  store_slot(a);
  store_slot(b);
  media_->rtp_new_stream.store(1);
  render_tick(session_, st_);
  render_tick(session_, st_);
  ASSERT_EQ(sent.size(), 2u);
  const auto frames = expected_frames({a, b});
  EXPECT_EQ(Bytes(sent[0].begin() + kRtpHeaderBytes, sent[0].end()), frames[0]);
  EXPECT_EQ(Bytes(sent[1].begin() + kRtpHeaderBytes, sent[1].end()), frames[1]);
  // A new stream without SRTP: its first packet has the marker, and the flag is cleared here.
  EXPECT_EQ(sent[0][1], 0x89);
  EXPECT_EQ(sent[1][1], 0x09);
  EXPECT_EQ(media_->rtp_new_stream.load(), 0);
  EXPECT_EQ(notices(), 2u);
}

TEST_F(RenderTick, WithoutTheSessionNothingIsSentButSlotsAreConsumed) {
  media_->pb_session_ok.store(0);
  store_slot(tone(3));
  render_tick(session_, st_);
  EXPECT_TRUE(complete_->try_acquire());
  render_tick(session_, st_);
  EXPECT_TRUE(complete_->try_acquire());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(media_->rtp_tx_state.sequence, kRtpFirstSequence);  // no packet was numbered
}

TEST_F(RenderTick, ThrottledLines) {
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  media_->pb_session_ok.store(0);
  const char* kDrop = "Droping the pkt due to either Pause req from DeskPhone or No Ack";
  const char* kEmpty = "PB RB Empty read_index -1,PB WP= 0 RP= 0";
  for (int i = 0; i < 100; ++i) render_tick(session_, st_);
  EXPECT_EQ(log.count(kEmpty), 0);
  render_tick(session_, st_);  // the 101st empty read
  EXPECT_EQ(log.count(kEmpty), 1);
  for (int i = 101; i < 201; ++i) render_tick(session_, st_);
  EXPECT_EQ(log.count(kDrop), 0);
  render_tick(session_, st_);  // the 202nd drop
  EXPECT_EQ(log.count(kDrop), 1);
  for (int i = 202; i < 403; ++i) render_tick(session_, st_);
  EXPECT_EQ(log.count(kDrop), 1);
  render_tick(session_, st_);  // 202 drops later
  EXPECT_EQ(log.count(kDrop), 2);
  EXPECT_EQ(log.count(kEmpty), 4);  // 404 empty reads: one line per 101
}

TEST_F(RenderTick, FailedSendIsLoggedAndTheTickGoesOn) {
  testing_support::LogCapture log(ZELTO_DBG_ERR);
  send_error = 101;  // ENETUNREACH
  render_tick(session_, st_);
  EXPECT_TRUE(complete_->try_acquire());
  EXPECT_EQ(log.count("Playback Sendto failed 101"), 1);
}

// The same tick with SRTP on: the phone's side (keyed with the PC's key) must read the packets.
class RenderTickSrtp : public srtp_test::SrtpSides {
 protected:
  void SetUp() override {
    srtp_test::SrtpSides::SetUp();
    reset_audio_rings(soft_device());
    sent.clear();
    send_error = 0;
    media_->pb_session_ok.store(1);
    st_.encoder.init_PCM_to_G722();
    st_.send = record_send;
  }
  RenderTickState st_{kPcmBlockBytes};
  platform::Event complete_ = platform::create_event(platform::ResetMode::Auto, false);
  DeviceEvents events_ = completing_on(complete_);
  const zelto::common::Run run_{program(), settings()};
  const DeviceSessionState host_;
  const MediaSession session_{soft_device(), host_, *media_, events_, run_};
};

TEST_F(RenderTickSrtp, ProtectedPacketsUnprotectToTheCodedBlock) {
  const auto a = tone(4);
  store_slot(a);
  render_tick(session_, st_);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 102u);
  uint8_t buf[kRtpPacketBufferBytes] = {};
  std::memcpy(buf, sent[0].data(), sent[0].size());
  ASSERT_EQ(srtp_to_rtp(media_streams(), buf, static_cast<int>(sent[0].size())), 92);
  EXPECT_EQ(Bytes(buf + kRtpHeaderBytes, buf + 92), expected_frames({a})[0]);
}

TEST_F(RenderTickSrtp, NothingToSendFromTheSrtpStepSendsNothing) {
  srtp_test::script.fail_protects = 1;
  store_slot(tone(5));
  render_tick(session_, st_);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(complete_->try_acquire());
  EXPECT_EQ(notices(), 1u);
  render_tick(session_, st_);  // the next one goes out again
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
