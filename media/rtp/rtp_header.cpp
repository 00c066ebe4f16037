#include "media/rtp/rtp_header.h"

#include <cstring>

#include "common/byte_order.h"
#include "media/media_namespace.h"
#include "media/media_streams.h"

namespace zelto::media {

namespace {

// Bit layout of the first two octets (RFC 3550, 5.1).
constexpr int kVersionShift = 6;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCsrcCountMask = 0x0F;
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kPayloadTypeMask = 0x7F;
constexpr uint8_t kTwoBitMask = 0x03;
// Offsets of the multi-octet fields.
constexpr std::size_t kSequenceAt = 2;
constexpr std::size_t kTimestampAt = 4;
constexpr std::size_t kSsrcAt = 8;
// The CSRC list and the extension behind the fixed header (RFC 3550, 5.1 and 5.3.1).
constexpr std::size_t kCsrcBytes = 4;
constexpr std::size_t kExtensionHeadBytes = 4;
constexpr std::size_t kExtensionLengthAt = 2;  // within the extension's head
constexpr std::size_t kExtensionWordBytes = 4;

}  // namespace

void encode_rtp_header(const RtpHeader& h, uint8_t out[kRtpHeaderBytes]) {
  out[0] = static_cast<uint8_t>((h.version & kTwoBitMask) << kVersionShift | (h.padding ? kPaddingBit : 0) |
                                (h.extension ? kExtensionBit : 0) | (h.csrc_count & kCsrcCountMask));
  out[1] = static_cast<uint8_t>((h.marker ? kMarkerBit : 0) | (h.payload_type & kPayloadTypeMask));
  put_be16(out + kSequenceAt, h.sequence);
  put_be32(out + kTimestampAt, h.timestamp);
  put_be32(out + kSsrcAt, h.ssrc);
}

bool decode_rtp_header(const uint8_t* packet, std::size_t len, RtpHeader* h) {
  if (len < kRtpHeaderBytes) return false;
  h->version = static_cast<uint8_t>(packet[0] >> kVersionShift);
  h->padding = (packet[0] & kPaddingBit) != 0;
  h->extension = (packet[0] & kExtensionBit) != 0;
  h->csrc_count = packet[0] & kCsrcCountMask;
  h->marker = (packet[1] & kMarkerBit) != 0;
  h->payload_type = packet[1] & kPayloadTypeMask;
  h->sequence = get_be16(packet + kSequenceAt);
  h->timestamp = get_be32(packet + kTimestampAt);
  h->ssrc = get_be32(packet + kSsrcAt);
  return true;
}

std::size_t rtp_header_length(const uint8_t* packet, std::size_t len) {
  RtpHeader h;
  if (!decode_rtp_header(packet, len, &h)) return 0;
  std::size_t n = kRtpHeaderBytes + kCsrcBytes * h.csrc_count;
  if (h.extension) {
    if (len < n + kExtensionHeadBytes) return 0;
    n += kExtensionHeadBytes + kExtensionWordBytes * get_be16(packet + n + kExtensionLengthAt);
  }
  return len < n ? 0 : n;
}

RtpHeader next_rtp_header(RtpTxState& state, bool new_stream, bool srtp_on, std::size_t payload_len) {
  RtpHeader h;
  if (new_stream) {
    // The SSRC moves on also without SRTP, so that a later switch to SRTP never meets an SSRC
    // that an earlier stream's session already used.
    state.ssrc += kRtpSsrcStreamStep;
    state.timestamp = kRtpStreamStartTimestamp;
    h.marker = true;
  }
  state.stream_started = new_stream;
  h.sequence = state.sequence;
  h.timestamp = state.timestamp;
  h.ssrc = srtp_on ? state.ssrc : kRtpSsrcWithoutSrtp;
  state.timestamp += static_cast<uint32_t>(payload_len);
  ++state.sequence;
  return h;
}

int build_rtp_header(MediaStreams& m, uint8_t* buf, int payload_len) {
  if (payload_len < 0 || static_cast<std::size_t>(payload_len) > kRtpMaxPayloadBytes) return 0;
  const std::size_t n = static_cast<std::size_t>(payload_len);
  // rtp_new_stream stays set: the SRTP step (or the render thread without SRTP) clears it.
  const RtpHeader h = next_rtp_header(m.rtp_tx_state, m.rtp_new_stream.load() != 0, m.srtp_encryption.load() != 0, n);
  std::memmove(buf + kRtpHeaderBytes, buf, n);
  encode_rtp_header(h, buf);
  return static_cast<int>(n + kRtpHeaderBytes);
}

bool take_rtp_stream_start(MediaStreams& m) {
  if (!m.rtp_tx_state.stream_started) return false;
  m.rtp_tx_state.stream_started = false;
  m.rtp_new_stream.store(0);
  return true;
}

}  // namespace zelto::media
