#pragma once
// The SRTP keys and switches that the phone link hands to the audio threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/srtp_key.h"


// Guards ipp_srtp_key and ipp_srtp_key_changed between the dispatch and the receive thread, and
// pc_app_srtp_key between the soft USB device and the render thread.
extern std::mutex srtp_key_lock;
extern uint8_t ipp_srtp_key[kSrtpKeyOctets];  // under srtp_key_lock
extern int ipp_srtp_key_changed;              // under srtp_key_lock
// The PC's master key and salt for its outgoing stream, drawn anew at each speaker start in
// playback mode (all zero when the last draw failed), followed by a zero byte.
extern uint8_t pc_app_srtp_key[kSrtpKeyOctets + 1];  // under srtp_key_lock
// Set (after the lock is released) when the phone's key arrived while the microphone was active.
extern std::atomic<int> ipp_srtp_key_received;
// Non-zero when the phone asked for SRTP in both directions.
extern std::atomic<int> srtp_encryption;
// The next RTP packet starts a new stream.
extern std::atomic<uint16_t> rtp_new_stream;

// Whether `key` (kSrtpKeyOctets octets) is all zero: what a failed draw leaves, and what the phone's
// key is before the phone gave one.
bool srtp_key_all_zero(const uint8_t* key);
