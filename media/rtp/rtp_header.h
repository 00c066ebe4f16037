#pragma once
// The fixed 12-byte RTP header (RFC 3550: no CSRC list, no extension) of the playback stream to
// the phone, the counters that number its packets, and the length of a received packet's header
// with whatever CSRC list and extension it carries.
#include <cstddef>
#include <cstdint>

namespace zelto::media {

inline constexpr std::size_t kRtpHeaderBytes = 12;
// One payload is at most one 10 ms block of 16-bit mono PCM at 16 kHz; G.722 needs a quarter.
inline constexpr std::size_t kRtpMaxPayloadBytes = 320;
// Room libsrtp may write behind a packet it protects (its SRTP_MAX_TRAILER_LEN: tag and MKI).
inline constexpr std::size_t kSrtpTrailerRoom = 144;
// A packet buffer that build_rtp_header and rtp_to_srtp can work in without further checks.
inline constexpr std::size_t kRtpPacketBufferBytes = kRtpHeaderBytes + kRtpMaxPayloadBytes + kSrtpTrailerRoom;

// The values of the outgoing stream's header.
inline constexpr uint8_t kRtpVersion = 2;
inline constexpr uint8_t kRtpPayloadTypeG722 = 9;      // RFC 3551 static type
inline constexpr uint32_t kRtpFirstSsrc = 0x76767676;  // before the first new stream
inline constexpr uint16_t kRtpFirstSequence = 100;
inline constexpr uint32_t kRtpStreamStartTimestamp = 0x78C5F0F8;  // every new stream starts here
inline constexpr uint32_t kRtpSsrcStreamStep = 0x100;             // SSRC advance per new stream
inline constexpr uint32_t kRtpSsrcWithoutSrtp = 0xFFFFFFFF;       // SSRC sent when SRTP is off

struct RtpHeader {
  uint8_t version = kRtpVersion;
  bool padding = false;
  bool extension = false;
  uint8_t csrc_count = 0;
  bool marker = false;
  uint8_t payload_type = kRtpPayloadTypeG722;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool operator==(const RtpHeader&) const = default;
};

// Writes `h` in network byte order into out[0..11]. Fields wider than their bits are cut.
void encode_rtp_header(const RtpHeader& h, uint8_t out[kRtpHeaderBytes]);
// Reads the fixed header of a packet; false when fewer than 12 bytes are given.
bool decode_rtp_header(const uint8_t* packet, std::size_t len, RtpHeader* h);
// Where a received packet's payload starts: the fixed header, 4 bytes per CSRC and, when the
// extension bit is set, the extension's 4-byte head and its length in 32-bit words (RFC 3550,
// 5.1 and 5.3.1). 0 when `len` bytes do not hold all of that.
std::size_t rtp_header_length(const uint8_t* packet, std::size_t len);

// The counters of the outgoing stream. The media streams' instance (rtp_tx_state) belongs to the
// render thread; nothing resets it during the program's life.
struct RtpTxState {
  uint32_t ssrc = kRtpFirstSsrc;
  uint16_t sequence = kRtpFirstSequence;
  uint32_t timestamp = 0;
  bool stream_started = false;  // the last header made began a new stream
};

// The header of the next packet and the counters advanced past it: a new stream moves the SSRC
// on and restarts the timestamp (its first packet carries the marker); the sequence number runs
// on across streams. Without SRTP the header carries kRtpSsrcWithoutSrtp in place of the SSRC.
RtpHeader next_rtp_header(RtpTxState& state, bool new_stream, bool srtp_on, std::size_t payload_len);

struct MediaStreams;
// Render thread: `buf` holds `payload_len` payload bytes at its start and has room for
// kRtpPacketBufferBytes; the payload is moved behind a header made from `m`'s rtp_tx_state,
// rtp_new_stream (read, left set) and srtp_encryption. Returns payload_len + 12, or 0 when the
// payload is longer than kRtpMaxPayloadBytes (nothing is changed then).
int build_rtp_header(MediaStreams& m, uint8_t* buf, int payload_len);

// Render thread, after build_rtp_header: whether that header began a new stream, and if so
// rtp_new_stream is cleared, once. A request raised after the header was made is left for the
// next header: clearing it here would lose the stream start it asks for.
bool take_rtp_stream_start(MediaStreams& m);

}  // namespace zelto::media
