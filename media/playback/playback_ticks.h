#pragma once
// One step of each playback-mode audio thread, so that the threads' loops stay thin and tests can
// drive the steps without timers or sockets. Each step takes the call it works for.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/g722/g722.h"
#include "media/media_session.h"
#include "media/playback/g722_glue.h"
#include "media/playback/media_log_rates.h"
#include "media/playback/pacing_timer.h"
#include "media/rtp/rtp_header.h"
#include "platform/os/event.h"

namespace zelto::media {

// Every 10 ms block: 160 16-bit mono samples at 16 kHz, one 80-byte G.722 frame.
inline constexpr std::size_t kPcmBlockSamples = kG722FrameSamples;
inline constexpr std::size_t kPcmBlockBytes = kPcmBlockSamples * sizeof(int16_t);
inline constexpr uint16_t kMonoChannels = 1;
// A block is 20 bytes per kHz of the sampling rate (10 ms of 16-bit mono).
inline constexpr uint32_t kBlockBytesPerKhz = 20;
inline constexpr uint32_t kHzPerKhz = 1000;

// The render thread's log throttles: the empty-ring line after more than 100 empty reads, the drop
// line when more than 200 drops were counted before the tick.
inline constexpr uint32_t kEmptyReadsBeforeLine = 100;
inline constexpr uint32_t kDropsBeforeLine = 200;
// The receive thread's drop line after more than 50 drops.
inline constexpr uint32_t kMicDropsBeforeLine = 50;
// Blocks of the phone's audio that wait behind the first of a microphone stream before it is
// delivered: the phone sends on a clock of its own, and a period of lead lets a datagram come up
// to a period after the capture read that wants it without a period of silence.
inline constexpr std::size_t kMicLeadBlocks = 1;
// The receive thread reads at most this much of a datagram.
inline constexpr std::size_t kMaxMediaDatagramBytes = kRtpMaxPayloadBytes;

// Sends one packet to the phone's media address of `m`; the bytes sent, or -1 with the error in *err.
using MediaSend = long (*)(MediaStreams& m, const uint8_t* packet, std::size_t len, int* err);
// The real one: media_socket to media_phone_ip:media_port.
long send_to_phone_media(MediaStreams& m, const uint8_t* packet, std::size_t len, int* err);

struct RenderTickState {
  explicit RenderTickState(std::size_t block_bytes);
  std::vector<int16_t> block;  // at least one 10 ms block, whatever the sampling rate
  std::size_t block_bytes;
  uint8_t packet[kRtpPacketBufferBytes] = {};
  uint32_t empty_reads = 0;
  uint32_t drops = 0;
  MediaSend send = send_to_phone_media;
  // The render thread's own encoder; the thread initialises it before the first tick.
  G722EncoderContext encoder;
};
// Render tick: one block from the playback ring (silence when empty), sent to the phone as RTP
// (SRTP when asked for) while the phone takes the speaker stream; `pb_complete` is set whatever
// happened, so that the link thread answers the consumed request.
void render_tick(const MediaSession& s, RenderTickState& st);

// Capture pacing tick: sets the session's `cp_complete` and takes the drift step when an
// isochronous IN request waits; otherwise neither, and the drift sum and due time stay as they
// were. Whether it set.
bool capture_pacing_tick(const MediaSession& s, PacingTimer& pacing);

struct ReceiveState {
  uint8_t datagram[kRtpPacketBufferBytes] = {};
  int16_t pcm[kPcmBlockSamples] = {};
  uint32_t drops = 0;
  // The drop line is already one per 51 drops; a flood still gets a bound per second.
  ThrottledLine drop_line{kOutsideInputMaxPerSecond, 1, kOutsideInputMaxPerSecond};
  ThrottledLine stranger_line;
  // The receive thread's own decoder; the thread initialises it before the first datagram.
  G722DecoderContext decoder;
};
// Whether a datagram from `src_be` (IPv4, network order) may feed the microphone: only one from
// the phone's address; any other is left out with a line at the packet level.
bool media_source_accepted(const MediaStreams& m, ReceiveState& st, uint32_t src_be);
// One datagram from the phone (already read into st.datagram, `len` bytes): dropped without the
// phone's acknowledgement or key, unprotected when SRTP is on, and each whole G.722 frame of its
// payload decoded into one capture slot. The number of slots stored.
int samples_receive_step(const MediaSession& s, ReceiveState& st, int len);

}  // namespace zelto::media
