// The receive step: datagrams from the phone become capture slots, one per whole G.722 frame,
// only while the phone acknowledged the microphone stream and, with SRTP, sent its key.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "media/playback/g722_glue.h"
#include "media/playback/media_log_rates.h"
#include "media/playback/playback_ticks.h"
#include "media/rtp/rtp_header.h"
#include "media/rtp/srtp_session.h"
#include "platform/os/clock.h"
#include "softdev/audio/audio_rings.h"
#include "softdev/soft_device.h"
#include "tests/support/log_capture.h"
#include "tests/unit/media/srtp_test_support.h"

using namespace zelto::common;
using namespace zelto::softdev;
using namespace zelto::media;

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

// The PCM a reset decoder makes of the datagram's whole frames behind a header of `header`
// bytes, one block per frame.
std::vector<Bytes> decoded(const Bytes& d, std::size_t header = kRtpHeaderBytes) {
  G722DecoderContext dec;
  dec.init_G722_to_PCM();
  std::vector<Bytes> out;
  for (std::size_t off = header; off + kG722FrameBytes <= d.size(); off += kG722FrameBytes) {
    int16_t pcm[kPcmBlockSamples];
    EXPECT_EQ(dec.G722_to_PCM(d.data() + off, pcm), kG722ToPcmBytes);
    out.emplace_back(reinterpret_cast<uint8_t*>(pcm), reinterpret_cast<uint8_t*>(pcm) + kPcmBlockBytes);
  }
  return out;
}

int16_t write_index() { return soft_device().cp_ring.indexes().write_index; }

// The slots stored since `from`, in order (fewer than a whole ring). The raw index names slot 0
// as 16 after a wrap, so only slots are compared.
std::vector<Bytes> slots_since(int16_t from) {
  std::vector<Bytes> out;
  const std::size_t end = static_cast<std::size_t>(write_index()) % kRingSlots;
  for (std::size_t i = static_cast<std::size_t>(from) % kRingSlots; i != end; i = (i + 1) % kRingSlots) {
    const CaptureSlot s = soft_device().cp_ring.slot(i);
    EXPECT_EQ(s.full, 1);
    EXPECT_EQ(s.channels, 1);
    out.emplace_back(s.data, s.data + s.length);
  }
  return out;
}

void open_mic(DeviceSessionState& host) {
  host.mic_active.store(1);
  media_streams().mic_session_ok.store(1);
  media_streams().srtp_encryption.store(0);
  media_streams().ipp_srtp_key_received.store(0);
}

void close_mic(DeviceSessionState& host) {
  host.mic_active.store(0);
  media_streams().mic_session_ok.store(0);
  media_streams().srtp_encryption.store(0);
  media_streams().ipp_srtp_key_received.store(0);
}

// The call the step works for: the installed device and streams, the test's view of the host's
// streams (the step reads no event).
struct InstalledCall {
  explicit InstalledCall(const DeviceSessionState& host) : session{soft_device(), host, media_streams(), events, run} {}
  DeviceEvents events;
  const Run run{program(), settings()};
  const MediaSession session;
};

int receive(const DeviceSessionState& host, ReceiveState& st, const Bytes& d) {
  std::memcpy(st.datagram, d.data(), d.size());
  const InstalledCall call(host);
  return samples_receive_step(call.session, st, static_cast<int>(d.size()));
}

class ReceiveStep : public ::testing::Test {
 protected:
  void SetUp() override {
    open_mic(host_);
    st_.decoder.init_G722_to_PCM();
  }
  void TearDown() override { close_mic(host_); }
  MediaStreamsScope media_;
  DeviceSessionState host_;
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
    st_.decoder.init_G722_to_PCM();  // each datagram from a reset decoder, as the reference
    const Bytes d = phone_datagram(c.payload, ++seed);
    const int16_t before = write_index();
    EXPECT_EQ(receive(host_, st_, d), c.slots) << c.payload;
    EXPECT_EQ(slots_since(before), decoded(d)) << c.payload;
  }
}

TEST_F(ReceiveStep, ShortDatagramsStoreNothing) {
  const int16_t before = write_index();
  for (int len : {0, 1, 11, 12}) {
    std::memset(st_.datagram, 0x55, sizeof st_.datagram);
    EXPECT_EQ(samples_receive_step(InstalledCall(host_).session, st_, len), 0) << len;
  }
  EXPECT_EQ(write_index(), before);
  EXPECT_EQ(st_.drops, 0u);  // ignored, not dropped
}

// A phone (or a mixer in front of it) may send a CSRC list and a header extension: the frames
// start behind them, and a header that claims more than the datagram holds gives nothing.
TEST_F(ReceiveStep, FramesStartBehindTheCsrcListAndTheExtension) {
  struct Case {
    const char* name;
    uint8_t first_octet;
    Bytes after_fixed_header;  // CSRCs and extension as sent
    std::size_t payload;
    int slots;
  };
  const Bytes two_csrcs = {0, 0, 0, 7, 0, 0, 0, 8};
  const Bytes one_word_extension = {0xBE, 0xDE, 0x00, 0x01, 0x10, 0x20, 0x30, 0x40};
  Bytes both = {0, 0, 0, 9};
  both.insert(both.end(), one_word_extension.begin(), one_word_extension.end());
  const Case cases[] = {
      {"two CSRCs", 0x82, two_csrcs, 80, 1},
      {"one-word extension", 0x90, one_word_extension, 160, 2},
      {"one CSRC and an extension", 0x91, both, 80, 1},
      {"extension that claims the payload too", 0x90, {0xBE, 0xDE, 0x00, 0x40}, 80, 0},
      {"CSRC list and nothing behind it", 0x82, two_csrcs, 0, 0},
  };
  uint8_t seed = 40;
  for (const Case& c : cases) {
    st_.decoder.init_G722_to_PCM();
    Bytes d = {c.first_octet, kRtpPayloadTypeG722, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    d.insert(d.end(), c.after_fixed_header.begin(), c.after_fixed_header.end());
    const std::size_t header = d.size();
    ++seed;
    for (std::size_t i = 0; i < c.payload; ++i) d.push_back(static_cast<uint8_t>(seed * 31 + i * 7));
    const int16_t before = write_index();
    st_.drops = 0;
    EXPECT_EQ(receive(host_, st_, d), c.slots) << c.name;
    EXPECT_EQ(st_.drops, 0u) << c.name << ": ignored, not dropped";
    if (c.slots > 0) {
      EXPECT_EQ(slots_since(before), decoded(d, header)) << c.name;
    } else {
      EXPECT_EQ(write_index(), before) << c.name;
    }
  }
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
    host_.mic_active.store(c.active);
    media_streams().mic_session_ok.store(c.ok);
    media_streams().srtp_encryption.store(c.srtp);
    media_streams().ipp_srtp_key_received.store(c.key);
    st_.drops = 0;
    const int16_t before = write_index();
    const Bytes d = phone_datagram(80, 9);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(receive(host_, st_, d), 0) << c.name;
    EXPECT_EQ(log.count("Droping received Mic data Due to No ACK or No Key from DeskPhone"), 0) << c.name;
    receive(host_, st_, d);  // the 51st drop
    EXPECT_EQ(log.count("Droping received Mic data Due to No ACK or No Key from DeskPhone"), 1) << c.name;
    for (int i = 0; i < 51; ++i) receive(host_, st_, d);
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
    open_mic(host_);
    st_.decoder.init_G722_to_PCM();
    media_streams().srtp_encryption.store(1);
    media_streams().ipp_srtp_key_received.store(1);
  }
  void TearDown() override {
    close_mic(host_);
    srtp_test::SrtpSides::TearDown();
  }
  // A protected datagram with an 80-byte payload.
  Bytes protected_datagram(uint8_t seed, Bytes* plain) {
    srtp_test::Packet p{};
    const int len = srtp_test::make_packet(p, seed);
    plain->assign(p.begin(), p.begin() + len);
    const int out = rtp_to_srtp(media_streams(), p.data(), len);
    return Bytes(p.begin(), p.begin() + out);
  }
  DeviceSessionState host_;
  ReceiveState st_;
};

TEST_F(ReceiveStepSrtp, ProtectedDatagramStoresOneSlotAfterUnprotection) {
  Bytes plain;
  const Bytes d = protected_datagram(3, &plain);
  ASSERT_EQ(d.size(), 102u);
  const int16_t before = write_index();
  EXPECT_EQ(receive(host_, st_, d), 1);
  EXPECT_EQ(slots_since(before), decoded(plain));
}

TEST_F(ReceiveStepSrtp, DatagramThatFailsUnprotectionIsDiscardedWithoutCounting) {
  Bytes plain;
  Bytes d = protected_datagram(4, &plain);
  d[20] ^= 0x01;  // the tag no longer matches
  const int16_t before = write_index();
  EXPECT_EQ(receive(host_, st_, d), 0);
  EXPECT_EQ(write_index(), before);
  EXPECT_EQ(st_.drops, 0u);
}

// Program time stands still unless the test moves it.
struct ManualClockScope {
  platform::ManualClock clock{1000};
  ManualClockScope() { platform::set_clock(&clock); }
  ~ManualClockScope() { platform::set_clock(nullptr); }
};

// A line's own text: what follows "Norvex: ", or the function and line of an error line.
std::string own_text(const std::string& line) {
  const std::string err = "Norvex ERR: (";
  if (const std::size_t at = line.find(err); at != std::string::npos) {
    const std::size_t close = line.find(") ", at);
    return close == std::string::npos ? std::string() : line.substr(close + 2);
  }
  const std::string info = "Norvex: ";
  const std::size_t at = line.find(info);
  return at == std::string::npos ? std::string() : line.substr(at + info.size());
}

// The count a line's note gives of the lines left out before it; 0 without a note.
uint64_t left_out_in(const std::string& line) {
  const std::string tail = " similar lines left out)";
  const std::size_t end = line.rfind(tail);
  if (end == std::string::npos || end + tail.size() != line.size()) return 0;
  const std::size_t open = line.rfind(" (", end);
  return open == std::string::npos ? 0 : std::strtoull(line.c_str() + open + 2, nullptr, 10);
}

// Datagrams from the phone's address, or forged to come from it, as fast as they can come: every
// road a datagram can be dropped by writes a bounded number of lines per second however many
// arrive, each line starts with its own text, and the lines that are written account, with the
// notes they carry, for every event behind them.
TEST_F(ReceiveStepSrtp, FloodOfForgedDatagramsWritesABoundedNumberOfLines) {
  constexpr int kFlood = 30000;
  constexpr uint32_t kPhoneIp = 0x0A00000A;
  constexpr uint32_t kStrangerIp = 0x0A000063;
  media_streams().media_phone_ip.store(kPhoneIp);
  // Media streams in which the phone has given no key, once a case asks for them.
  std::optional<MediaStreamsScope> no_phone_key;
  // 12 header bytes and 90 bytes that no key protected.
  const Bytes forged = phone_datagram(90, 0x3C);
  const auto take = [&](ReceiveState& st) { receive(host_, st, forged); };
  struct Case {
    const char* name;
    const char* text;
    uint32_t level;
    uint32_t lines_per_second;
    int events_per_line;  // datagrams behind one line (the drop line counts 51 drops per line)
    std::function<void()> arrange;
    std::function<void(ReceiveState&)> one;
  };
  const Case cases[] = {
      {"forged SRTP", "srtp unprotection failed with code", ZELTO_DBG_ERR, kOutsideInputMaxPerSecond, 1, [] {}, take},
      {"no receive session", "Failed to decrypt. No RX SRTP session found", ZELTO_DBG_ERR, kOutsideInputMaxPerSecond, 1,
       [&] {
         zelto_srtp_rx_shutdown(media_streams());
         no_phone_key.emplace();
         MediaStreams& m = media_streams();
         for (auto* on : {&m.mic_session_ok, &m.srtp_encryption, &m.ipp_srtp_key_received}) on->store(1);
         m.media_phone_ip.store(kPhoneIp);
         zelto_srtp_rx_init(media_streams());
       },
       take},
      {"no acknowledgement", "Droping received Mic data Due to No ACK or No Key from DeskPhone", ZELTO_DBG_WRN,
       kOutsideInputMaxPerSecond, static_cast<int>(kMicDropsBeforeLine) + 1,
       [] { media_streams().mic_session_ok.store(0); }, take},
      {"another address", "Mic datagram from another address ignored", ZELTO_DBG_PACKET, kOutsideInputMaxPerSecond, 1,
       [] {}, [](ReceiveState& st) { EXPECT_FALSE(media_source_accepted(media_streams(), st, kStrangerIp)); }},
      {"packet trace", "bytes_received = ", ZELTO_DBG_PACKET, kMediaPacketLinesPerSecond, 1, [] {}, take},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClockScope clock;
    media_streams().mic_session_ok.store(1);
    c.arrange();
    ReceiveState st;
    st.decoder.init_G722_to_PCM();
    testing_support::LogCapture log(c.level);
    for (int i = 0; i < kFlood; ++i) c.one(st);
    const int in_one_second = log.count(c.text);
    EXPECT_GE(in_one_second, 1);
    EXPECT_LE(in_one_second, static_cast<int>(c.lines_per_second));
    // The next second writes again, and its first line counts what was left out.
    clock.clock.advance(1000);
    for (int i = 0; i < c.events_per_line; ++i) c.one(st);
    EXPECT_EQ(log.count(c.text), in_one_second + 1);
    uint64_t accounted = 0;
    std::string last;
    for (const std::string& line : log.lines()) {
      if (line.find(c.text) == std::string::npos) continue;
      EXPECT_EQ(own_text(line).rfind(c.text, 0), 0u) << line;
      accounted += 1 + left_out_in(line);
      last = line;
    }
    EXPECT_GT(left_out_in(last), 0u) << last;
    EXPECT_EQ(accounted, static_cast<uint64_t>((kFlood + c.events_per_line) / c.events_per_line));
  }
}

// The phone's own address is taken whatever else arrives.
TEST(ReceiveSource, OnlyThePhonesAddressIsTaken) {
  MediaStreamsScope media;
  ReceiveState st;
  media->media_phone_ip.store(0x0A00000A);
  EXPECT_TRUE(media_source_accepted(*media, st, 0x0A00000A));
  EXPECT_FALSE(media_source_accepted(*media, st, 0x0A00000B));
}

}  // namespace
