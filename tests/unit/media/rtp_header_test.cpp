// The outgoing RTP header: its bytes, and how the counters run over packets and streams.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "media/rtp/rtp_header.h"
#include "tests/support/media_streams_scope.h"

using namespace zelto::media;

namespace {

using Bytes = std::array<uint8_t, kRtpHeaderBytes>;

// Pairs a header with the exact 12 bytes it must encode to and decode from.
struct GoldenCase {
  const char* name;
  RtpHeader header;
  Bytes bytes;
};

// Only marker, sequence, timestamp and SSRC are set; the other fields keep RtpHeader's defaults.
// The golden bytes show these defaults as first octet 0x80 (version 2, no padding, extension or
// CSRC) and payload type 9.
RtpHeader header(bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  RtpHeader h;
  h.marker = marker;
  h.sequence = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  return h;
}

// Worked example: sequence 100 is 0x0064 big-endian in bytes 2–3. The marker bit ORed onto payload
// type 9 gives 0x89, and 0x09 without the marker.
const GoldenCase kGolden[] = {
    {"first packet of the first SRTP stream",
     header(true, 100, 0x78C5F0F8, 0x76767776),
     {0x80, 0x89, 0x00, 0x64, 0x78, 0xC5, 0xF0, 0xF8, 0x76, 0x76, 0x77, 0x76}},
    {"next packet, SRTP off",
     header(false, 101, 0x78C5F148, 0xFFFFFFFF),
     {0x80, 0x09, 0x00, 0x65, 0x78, 0xC5, 0xF1, 0x48, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"highest sequence number",
     header(false, 0xFFFF, 0x00000001, 0x01020304),
     {0x80, 0x09, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}},
};

// Checks both directions, so encode and decode cannot agree on a shared mistake.
TEST(RtpHeader, EncodesAndDecodesGoldenBytes) {
  for (const GoldenCase& c : kGolden) {
    Bytes out{};
    encode_rtp_header(c.header, out.data());
    EXPECT_EQ(out, c.bytes) << c.name;
    RtpHeader back;
    ASSERT_TRUE(decode_rtp_header(c.bytes.data(), c.bytes.size(), &back)) << c.name;
    EXPECT_EQ(back, c.header) << c.name;
  }
}

// 0xBF is 10 1 1 1111: version 2, padding, extension, CSRC count 15. 0xFF is the marker plus
// payload type 127. Eleven bytes, one short of the fixed header, must be refused.
TEST(RtpHeader, DecodesEveryFlagAndRefusesShortInput) {
  const Bytes all_set = {0xBF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RtpHeader h;
  ASSERT_TRUE(decode_rtp_header(all_set.data(), all_set.size(), &h));
  EXPECT_EQ(h.version, 2);
  EXPECT_TRUE(h.padding);
  EXPECT_TRUE(h.extension);
  EXPECT_EQ(h.csrc_count, 15);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 127);
  Bytes again{};
  encode_rtp_header(h, again.data());
  EXPECT_EQ(again, all_set);
  EXPECT_FALSE(decode_rtp_header(all_set.data(), kRtpHeaderBytes - 1, &h));
}

// A received header's length: CSRC list and extension counted from the packet itself, and
// nothing when the packet is shorter than what its header announces.
TEST(RtpHeaderLength, CountsCsrcListAndExtensionFromThePacket) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::size_t length;
  };
  // The fixed header with the first octet given, then what follows it.
  const auto packet = [](uint8_t first, std::vector<uint8_t> rest) {
    // Payload type 9 without the marker, then sequence 1, timestamp 2 and SSRC 3, so only the
    // first octet varies between cases.
    std::vector<uint8_t> p = {first, 0x09, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  const std::vector<uint8_t> csrc2(8, 0xCC);
  const std::vector<uint8_t> ext1 = {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4};
  // Four bytes of one CSRC, then an extension head of profile 0x1000 announcing 2 words. The
  // resize below supplies those 8 data bytes.
  std::vector<uint8_t> csrc1_ext2 = {0xC1, 0xC1, 0xC1, 0xC1, 0x10, 0x00, 0x00, 0x02};
  csrc1_ext2.resize(csrc1_ext2.size() + 8, 0xEE);
  const Case cases[] = {
      {"fixed header only", packet(0x80, {}), 12},
      {"fixed header and payload", packet(0x80, std::vector<uint8_t>(80, 0x55)), 12},
      {"two CSRCs", packet(0x82, csrc2), 20},
      {"one-word extension", packet(0x90, ext1), 20},
      {"empty extension", packet(0x90, {0xBE, 0xDE, 0x00, 0x00}), 16},
      {"one CSRC and a two-word extension", packet(0x91, csrc1_ext2), 28},
      {"fifteen CSRCs", packet(0x8F, std::vector<uint8_t>(60, 0xCC)), 72},
      {"shorter than the fixed header", std::vector<uint8_t>(11, 0x80), 0},
      {"CSRC list cut short", packet(0x83, csrc2), 0},
      {"extension head cut short", packet(0x90, {0xBE, 0xDE}), 0},
      {"extension longer than the packet", packet(0x90, {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(rtp_header_length(c.packet.data(), c.packet.size()), c.length) << c.name;
}

// One packet of a run: what the caller says, and the header that must come out.
struct Step {
  bool new_stream;
  bool srtp_on;
  std::size_t payload;
  bool marker;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
};

// The state is taken by value, so each run starts from its own copy, and next_rtp_header advances
// that copy packet by packet.
void run(RtpTxState state, const std::vector<Step>& steps, const char* name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const RtpHeader h = next_rtp_header(state, s.new_stream, s.srtp_on, s.payload);
    EXPECT_EQ(h.marker, s.marker) << name << " packet " << i;
    EXPECT_EQ(h.sequence, s.seq) << name << " packet " << i;
    EXPECT_EQ(h.timestamp, s.ts) << name << " packet " << i;
    EXPECT_EQ(h.ssrc, s.ssrc) << name << " packet " << i;
    EXPECT_EQ(h.payload_type, kRtpPayloadTypeG722) << name << " packet " << i;
  }
}

// The timestamp steps by 0x50 per 80-byte packet (0x78C5F0F8 → 0x78C5F148). Each new stream adds
// 0x100 to the SSRC (0x76767776 → 0x76767876), restarts the timestamp and sets the marker.
TEST(RtpCounters, RunOverPacketsAndStreams) {
  run(RtpTxState{},
      {{true, true, 80, true, 100, 0x78C5F0F8, 0x76767776},
       {false, true, 80, false, 101, 0x78C5F148, 0x76767776},
       {false, true, 80, false, 102, 0x78C5F198, 0x76767776},
       // A new stream: next SSRC, timestamp from the start, sequence runs on.
       {true, true, 80, true, 103, 0x78C5F0F8, 0x76767876},
       {false, true, 80, false, 104, 0x78C5F148, 0x76767876}},
      "SRTP run");
  // With SRTP off the header carries 0xFFFFFFFF, yet the stored SSRC still moved at the stream
  // start, so switching SRTP on reveals 0x76767776.
  run(RtpTxState{},
      {{true, false, 80, true, 100, 0x78C5F0F8, 0xFFFFFFFF},
       {false, false, 80, false, 101, 0x78C5F148, 0xFFFFFFFF},
       // The SSRC advanced at the first stream although it was not sent.
       {false, true, 80, false, 102, 0x78C5F198, 0x76767776}},
      "SRTP off, then on");
  // The timestamp wraps at 0xFFFFFFC0 + 0x50 = 0x10, and the sequence goes 0xFFFF → 0. The SSRC
  // 0xFFFFFF76 + 0x100 wraps to 0x00000076.
  run(RtpTxState{0xFFFFFF76, 0xFFFE, 0xFFFFFFC0},
      {{false, true, 80, false, 0xFFFE, 0xFFFFFFC0, 0xFFFFFF76},
       {false, true, 80, false, 0xFFFF, 0x00000010, 0xFFFFFF76},
       {false, true, 320, false, 0x0000, 0x00000060, 0xFFFFFF76},
       {true, true, 80, true, 0x0001, 0x78C5F0F8, 0x00000076}},
      "sequence, timestamp and SSRC wrap");
  // Without any stream start, the default state's timestamp 0 and SSRC 0x76767676 come out
  // unchanged.
  run(RtpTxState{}, {{false, true, 80, false, 100, 0, 0x76767676}}, "no stream started yet");
}

class BuildRtpHeader : public ::testing::Test {
 protected:
  // Both flags on, so the first header starts a stream and carries the SRTP SSRC.
  void SetUp() override {
    media_->rtp_new_stream.store(1);
    media_->srtp_encryption.store(1);
  }

  MediaStreamsScope media_;
};

TEST_F(BuildRtpHeader, MovesThePayloadBehindTheHeaderAndLeavesTheNewStreamFlag) {
  std::array<uint8_t, kRtpPacketBufferBytes> buf{};
  for (std::size_t i = 0; i < 80; ++i) buf[i] = static_cast<uint8_t>(i + 1);
  // The header is built in place in front of the payload: 12 + 80 = 92 bytes returned, and the
  // buffer must hold both.
  ASSERT_EQ(build_rtp_header(media_streams(), buf.data(), 80), 92);
  const Bytes first = {0x80, 0x89, 0x00, 0x64, 0x78, 0xC5, 0xF0, 0xF8, 0x76, 0x76, 0x77, 0x76};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buf.begin()));
  for (std::size_t i = 0; i < 80; ++i) ASSERT_EQ(buf[kRtpHeaderBytes + i], i + 1) << i;
  EXPECT_EQ(media_->rtp_new_stream.load(), 1) << "the SRTP step or the render thread clears it";

  // Second packet, SRTP off: sequence 101, timestamp +0x50, and SSRC shown as 0xFFFFFFFF.
  media_->rtp_new_stream.store(0);
  media_->srtp_encryption.store(0);
  ASSERT_EQ(build_rtp_header(media_streams(), buf.data(), 80), 92);
  const Bytes second = {0x80, 0x09, 0x00, 0x65, 0x78, 0xC5, 0xF1, 0x48, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buf.begin()));
}

// take_rtp_stream_start returns true and clears the flag only when the last built header actually
// started a stream. A flag raised after a non-starting header is left for the next header.
TEST_F(BuildRtpHeader, ANewStreamIsTakenByTheHeaderThatStartedIt) {
  std::array<uint8_t, kRtpPacketBufferBytes> buf{};
  media_->rtp_new_stream.store(0);
  ASSERT_EQ(build_rtp_header(media_streams(), buf.data(), 80), 92);
  media_->rtp_new_stream.store(1);  // raised after the header was made
  EXPECT_FALSE(take_rtp_stream_start(media_streams()));
  EXPECT_EQ(media_->rtp_new_stream.load(), 1) << "kept for the next header";

  ASSERT_EQ(build_rtp_header(media_streams(), buf.data(), 80), 92);
  EXPECT_EQ(buf[1], 0x89);
  EXPECT_TRUE(take_rtp_stream_start(media_streams()));
  EXPECT_EQ(media_->rtp_new_stream.load(), 0);
  EXPECT_FALSE(take_rtp_stream_start(media_streams())) << "taken once";
}

// Sizes above kRtpMaxPayloadBytes and negative sizes return 0 without advancing the sequence;
// exactly the maximum is still accepted.
TEST_F(BuildRtpHeader, RefusesAnOversizedPayloadWithoutCountingIt) {
  std::array<uint8_t, kRtpPacketBufferBytes> buf{};
  EXPECT_EQ(build_rtp_header(media_streams(), buf.data(), static_cast<int>(kRtpMaxPayloadBytes) + 1), 0);
  EXPECT_EQ(build_rtp_header(media_streams(), buf.data(), -1), 0);
  EXPECT_EQ(media_->rtp_tx_state.sequence, kRtpFirstSequence);
  EXPECT_EQ(build_rtp_header(media_streams(), buf.data(), static_cast<int>(kRtpMaxPayloadBytes)),
            static_cast<int>(kRtpHeaderBytes + kRtpMaxPayloadBytes));
}

}  // namespace
