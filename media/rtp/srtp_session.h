#pragma once
// SRTP protection of the playback-mode media: the transmit side belongs to the render thread, the
// receive side to the receive thread; each side's session is made, used and freed by its thread.
// The sides are those of the streams each call names (SrtpTxSide, SrtpRxSide).
#include <cstdint>

namespace zelto::media {

struct MediaStreams;

// Render thread, at its start: makes sure the library is up and fills the transmit policy.
// 1, or -1 when the library cannot be used (the thread then ends).
int zelto_srtp_tx_init(MediaStreams& m);
// Protects the RTP packet in `packet` (len bytes, room for kSrtpTrailerRoom more) in place.
// The transmit session is made whenever none exists and anew when the packet's header began a
// new stream (take_rtp_stream_start), with the current SSRC and pc_app_srtp_key; never twice for
// the same key and SSRC. Returns the protected length, or 0 when the packet must not be sent.
int rtp_to_srtp(MediaStreams& m, uint8_t* packet, int len);
// Render thread, at its end: frees the transmit session. The library stays up until the program
// ends (srtp_library_shutdown).
void zelto_srtp_tx_shutdown(MediaStreams& m);

// Receive thread, at its start: fills the receive policy. 1.
int zelto_srtp_rx_init(MediaStreams& m);
// Unprotects one datagram in place; the receive session is made anew, under srtp_key_lock, when
// the phone's key changed. Returns the unprotected length, or -1 when the datagram is dropped.
int srtp_to_rtp(MediaStreams& m, uint8_t* datagram, int len);
// Receive thread, at its end: frees the receive session.
void zelto_srtp_rx_shutdown(MediaStreams& m);

// What each side holds, for the threads' own checks and for tests.
bool srtp_tx_session_present(const MediaStreams& m);
int srtp_tx_last_status(const MediaStreams& m);
bool srtp_rx_session_present(const MediaStreams& m);
int srtp_rx_last_status(const MediaStreams& m);

}  // namespace zelto::media
