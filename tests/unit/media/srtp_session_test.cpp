// SRTP on both sides of the media stream: sizes, round trip, tampering, when sessions are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/log.h"
#include "tests/support/log_capture.h"
#include "tests/unit/media/srtp_test_support.h"

using namespace zelto::common;
using namespace zelto::media;

namespace {

using namespace srtp_test;
using testing_support::LogCapture;

constexpr int kTagBytes = 10;
constexpr int kRtpBytes = static_cast<int>(kRtpHeaderBytes) + kG722FrameBytes;

TEST_F(SrtpSides, ProtectedPacketsGrowByTheTagAndComeBackWhole) {
  for (int i = 0; i < 3; ++i) {
    Packet p{};
    ASSERT_EQ(make_packet(p, static_cast<uint8_t>(i)), kRtpBytes);
    const Packet plain = p;
    const int protected_len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
    ASSERT_EQ(protected_len, kRtpBytes + kTagBytes) << i;
    EXPECT_EQ(media_->rtp_new_stream.load(), 0);
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + kRtpHeaderBytes, plain.begin())) << "the header stays readable";
    EXPECT_FALSE(std::equal(p.begin() + kRtpHeaderBytes, p.begin() + kRtpBytes, plain.begin() + kRtpHeaderBytes))
        << "the payload is encrypted";
    ASSERT_EQ(srtp_to_rtp(media_streams(), p.data(), protected_len), kRtpBytes) << i;
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + kRtpBytes, plain.begin())) << i;
  }
  EXPECT_EQ(script.creates, 2) << "one session per side";
}

TEST_F(SrtpSides, TamperedOrReplayedPacketsFailAndTheReceiveSessionStays) {
  Packet good{};
  make_packet(good, 1);
  const int len = rtp_to_srtp(media_streams(), good.data(), kRtpBytes);
  ASSERT_EQ(len, kRtpBytes + kTagBytes);
  struct Case {
    const char* name;
    std::size_t at;  // byte flipped
  };
  for (const Case& c : {Case{"payload", kRtpHeaderBytes + 5}, Case{"sequence number", 3}, Case{"tag", 95}}) {
    Packet bad = good;
    bad[c.at] ^= 0x01;
    EXPECT_EQ(srtp_to_rtp(media_streams(), bad.data(), len), -1) << c.name;
  }
  Packet copy = good;
  ASSERT_EQ(srtp_to_rtp(media_streams(), copy.data(), len), kRtpBytes) << "the session survived the failures";
  copy = good;
  EXPECT_EQ(srtp_to_rtp(media_streams(), copy.data(), len), -1) << "a replay is refused";
  EXPECT_EQ(script.creates, 2);
}

TEST_F(SrtpSides, ReceiveSessionFollowsThePhonesKey) {
  Packet p{};
  make_packet(p, 2);
  int len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
  ASSERT_EQ(srtp_to_rtp(media_streams(), p.data(), len), kRtpBytes);

  phone_sends_key(pc_key_);  // the same key again: nothing changes
  make_packet(p, 3);
  len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
  ASSERT_EQ(srtp_to_rtp(media_streams(), p.data(), len), kRtpBytes);
  EXPECT_EQ(script.creates, 2);

  phone_sends_key(key_of(0x55));  // a new key: new session, our packets no longer fit
  make_packet(p, 4);
  len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
  EXPECT_EQ(srtp_to_rtp(media_streams(), p.data(), len), -1);
  EXPECT_EQ(script.creates, 3);
  EXPECT_TRUE(srtp_rx_session_present(media_streams()));
}

// A later pairing session of the same run (a reconnect) in which the phone gives the key it gave
// before: its receive side starts from that key, although the key did not change.
TEST_F(SrtpSides, LaterSessionWithTheSameKeyDecodes) {
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    if (session > 0) {
      zelto_srtp_tx_shutdown(media_streams());
      zelto_srtp_rx_shutdown(media_streams());
      ASSERT_EQ(srtp_live_sessions(), 0);
      ASSERT_EQ(zelto_srtp_tx_init(media_streams()), 1);
      ASSERT_EQ(zelto_srtp_rx_init(media_streams()), 1);
      // The speaker starts again with a fresh PC key; the phone answers with the key it holds.
      const Key next = key_of(static_cast<uint8_t>(0x90 + session));
      pc_key_drawn(next);
      phone_sends_key(pc_key_);
      media_->rtp_new_stream.store(1);
    }
    LogCapture log(ZELTO_DBG_WRN);
    for (int i = 0; i < 3; ++i) {
      Packet p{};
      make_packet(p, static_cast<uint8_t>(i));
      const Packet plain = p;
      // The phone protects with its own key, which is still pc_key_ from the first session.
      Packet phone = p;
      const int len = protect_as_phone(phone.data(), kRtpBytes, pc_key_);
      ASSERT_EQ(len, kRtpBytes + kTagBytes);
      ASSERT_EQ(srtp_to_rtp(media_streams(), phone.data(), len), kRtpBytes) << "packet " << i;
      EXPECT_TRUE(std::equal(phone.begin(), phone.begin() + kRtpBytes, plain.begin()));
    }
    EXPECT_EQ(log.count("Failed to decrypt. No RX SRTP session found"), 0);
    EXPECT_EQ(log.count("capture: srtp create is success 0"), 1) << "one receive session per pairing session";
  }
}

TEST_F(SrtpSides, NoReceiveSessionBeforeThePhonesKey) {
  // The phone has given no key in this run.
  MediaStreamsScope no_phone_key;
  no_phone_key->srtp_encryption.store(1);
  no_phone_key->rtp_new_stream.store(1);
  pc_key_drawn(pc_key_);
  SidesRunning sides;
  LogCapture log(ZELTO_DBG_WRN);
  Packet p{};
  make_packet(p, 1);
  const int len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
  EXPECT_EQ(srtp_to_rtp(media_streams(), p.data(), len), -1);
  EXPECT_EQ(log.count("Failed to decrypt. No RX SRTP session found"), 1);
  EXPECT_EQ(log.count("Norvex ERR: (  srtp_to_rtp:"), 1) << "the line names the operation, not its helpers";
}

// The transmit side's session rules, one scripted run each.
TEST_F(SrtpSides, FailedCreateIsRetriedAtTheNextPacket) {
  LogCapture log(ZELTO_DBG_WRN);
  script.fail_creates = 1;
  Packet p{};
  make_packet(p, 1);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), 0);
  EXPECT_EQ(log.count("render: srtp create failed with error code"), 1);
  EXPECT_EQ(log.count("Failed to encrypt SRTP packet. No TX session is found"), 1);
  EXPECT_EQ(log.count("Norvex ERR: (  rtp_to_srtp:"), 2) << "both lines name the operation, not its helpers";
  make_packet(p, 2);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  EXPECT_EQ(log.count("render: srtp create is success 0"), 1);
  EXPECT_EQ(script.creates, 2);  // the receive side has made none yet
}

TEST_F(SrtpSides, FailedProtectDropsOnlyThatPacketAndKeepsTheSession) {
  LogCapture log(ZELTO_DBG_WRN);
  Packet p{};
  make_packet(p, 1);
  ASSERT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  script.fail_protects = 1;
  make_packet(p, 2);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), 0);
  EXPECT_EQ(log.count("srtp protection failed with code"), 1);
  make_packet(p, 3);
  const int len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
  EXPECT_EQ(len, kRtpBytes + kTagBytes);
  EXPECT_EQ(script.creates, 1) << "no second session for the same key and SSRC";
  EXPECT_EQ(srtp_to_rtp(media_streams(), p.data(), len), kRtpBytes) << "the stream goes on with the same session";
}

TEST_F(SrtpSides, ASessionIsMadeWhenNoneExistsButNeverTwiceForTheSameKeyAndSsrc) {
  // SRTP switched on in the middle of a stream: no new stream, and still a session.
  media_->rtp_new_stream.store(0);
  Packet p{};
  make_packet(p, 1);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  EXPECT_EQ(script.creates, 1);

  // The render thread ends and a new one starts with the same key and SSRC: no session.
  zelto_srtp_tx_shutdown(media_streams());
  ASSERT_EQ(zelto_srtp_tx_init(media_streams()), 1);
  LogCapture log(ZELTO_DBG_WRN);
  make_packet(p, 2);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), 0);
  EXPECT_EQ(log.count("Failed to encrypt SRTP packet. No TX session is found"), 1);
  EXPECT_EQ(script.creates, 1);

  // A new stream moves the SSRC on: a session again.
  media_->rtp_new_stream.store(1);
  make_packet(p, 3);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  EXPECT_EQ(script.creates, 2);
}

TEST_F(SrtpSides, NewStreamRenewsTheSessionWithTheNewKeyAndSsrc) {
  Packet p{};
  make_packet(p, 1);
  ASSERT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  // The UC client starts the speaker again: new PC key, new stream; the phone learns the key.
  const Key next = key_of(0x77);
  pc_key_drawn(next);
  phone_sends_key(next);
  media_->rtp_new_stream.store(1);
  make_packet(p, 2);
  RtpHeader h;
  ASSERT_TRUE(decode_rtp_header(p.data(), kRtpBytes, &h));
  EXPECT_EQ(h.ssrc, 0x76767876u);
  const int len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
  ASSERT_EQ(len, kRtpBytes + kTagBytes);
  EXPECT_EQ(srtp_to_rtp(media_streams(), p.data(), len), kRtpBytes);
  EXPECT_EQ(srtp_live_sessions(), 2) << "the first transmit session was freed";
}

TEST_F(SrtpSides, NewStreamFlagRaisedAfterTheHeaderWaitsForTheNextHeader) {
  Packet p{};
  make_packet(p, 1);
  ASSERT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  make_packet(p, 2);
  media_->rtp_new_stream.store(1);  // too late for this header: its SSRC is the old one
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  EXPECT_EQ(script.creates, 1);
  EXPECT_EQ(media_->rtp_new_stream.load(), 1) << "the request is kept for the next header";

  // The next packet starts the stream the request asked for, with a session of its own.
  make_packet(p, 3);
  RtpHeader h;
  ASSERT_TRUE(decode_rtp_header(p.data(), kRtpBytes, &h));
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.ssrc, 0x76767876u);
  EXPECT_EQ(h.timestamp, kRtpStreamStartTimestamp);
  const int len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
  ASSERT_EQ(len, kRtpBytes + kTagBytes);
  EXPECT_EQ(script.creates, 2);
  EXPECT_EQ(media_->rtp_new_stream.load(), 0);
  EXPECT_EQ(srtp_to_rtp(media_streams(), p.data(), len), kRtpBytes);
}

TEST_F(SrtpSides, NewStreamEndsTheOldSessionAlsoWhenNoNewOneCanBeMade) {
  Packet p{};
  make_packet(p, 1);
  ASSERT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
  pc_key_drawn(Key{});  // the draw at the speaker start failed
  media_->rtp_new_stream.store(1);
  LogCapture log(ZELTO_DBG_ERR);
  make_packet(p, 2);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), 0);
  EXPECT_FALSE(srtp_tx_session_present(media_streams())) << "the old key does not outlive its stream";
  EXPECT_EQ(log.count("Failed to encrypt SRTP packet. No TX session is found"), 1);
  EXPECT_EQ(script.protects, 1);
}

TEST_F(SrtpSides, NothingIsProtectedWithTheKeyAFailedDrawLeaves) {
  pc_key_drawn(Key{});
  Packet p{};
  make_packet(p, 1);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), 0);
  EXPECT_EQ(script.creates, 0);
  pc_key_drawn(pc_key_);
  make_packet(p, 2);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), kRtpBytes), kRtpBytes + kTagBytes);
}

TEST_F(SrtpSides, OversizedPacketIsRefusedBeforeTheLibrary) {
  Packet p{};
  make_packet(p, 1);
  EXPECT_EQ(rtp_to_srtp(media_streams(), p.data(), static_cast<int>(kRtpHeaderBytes + kRtpMaxPayloadBytes) + 1), 0);
  EXPECT_EQ(script.protects, 0);
}

TEST_F(SrtpSides, KeysNeverReachTheLog) {
  LogCapture log(ZELTO_DBG_FULL);
  script.fail_creates = 1;
  script.fail_protects = 1;
  Packet p{};
  for (int i = 0; i < 4; ++i) {
    make_packet(p, static_cast<uint8_t>(i));
    const int len = rtp_to_srtp(media_streams(), p.data(), kRtpBytes);
    if (len > 0) srtp_to_rtp(media_streams(), p.data(), len);
  }
  phone_sends_key(key_of(0x33));
  srtp_to_rtp(media_streams(), p.data(), kRtpBytes + kTagBytes);
  const std::string text = log.text();
  ASSERT_FALSE(text.empty());
  for (const Key& k : {pc_key_, key_of(0x33)}) {
    const std::string raw(k.begin(), k.end());
    std::string hex_lower, hex_upper, hex_spaced;
    char b[4];
    for (uint8_t o : k) {
      std::snprintf(b, sizeof b, "%02x", o);
      hex_lower += b;
      hex_spaced += std::string(b) + " ";
      std::snprintf(b, sizeof b, "%02X", o);
      hex_upper += b;
    }
    // Any four key octets in a row, in any of the forms a log line could carry them.
    for (std::size_t at = 0; at + 4 <= k.size(); ++at) {
      EXPECT_EQ(text.find(raw.substr(at, 4)), std::string::npos);
      EXPECT_EQ(text.find(hex_lower.substr(2 * at, 8)), std::string::npos);
      EXPECT_EQ(text.find(hex_upper.substr(2 * at, 8)), std::string::npos);
      EXPECT_EQ(text.find(hex_spaced.substr(3 * at, 12)), std::string::npos);
    }
  }
}

}  // namespace
