#pragma once
// The PC's SRTP master key and salt for its outgoing stream, made fresh each time the host starts
// the speaker stream in playback mode, and the base64 text that hands it to the phone. Neither the
// octets nor the text are ever written to the log.
#include <cstddef>
#include <cstdint>

#include "common/base64.h"
#include "common/srtp_key.h"
#include "softdev/softdev_namespace.h"

#include "softdev/media_control.h"

namespace zelto::softdev {

// Fills `n` octets at `out` with random octets: 0 on success, otherwise a non-zero status.
using SrtpRandomSource = int (*)(uint8_t* out, std::size_t n);

// The status a failed draw from OpenSSL reports (libsrtp's srtp_err_status_fail).
inline constexpr int kSrtpRandomDrawFailed = 1;

// The cryptographic source: OpenSSL's RAND_bytes.
int openssl_random_source(uint8_t* out, std::size_t n);

// Replaces the source make_pc_app_srtp_key draws from (tests); nullptr restores OpenSSL's.
void set_srtp_random_source(SrtpRandomSource source);

// The key's octets with their terminating zero, and its text with its terminating zero.
using PcSrtpKey = uint8_t[kSrtpKeyOctets + 1];
using PcSrtpKeyText = char[kSrtpKeyTextChars + 1];

// Draws kSrtpKeyOctets octets from `source` into `key`, again while one of them is zero (the
// base64 encoder and the phone take the key as a zero-terminated text), and writes the base64 text
// into `text`. false when a draw failed (logged with its status); then `key` and `text` hold zeros.
bool make_pc_srtp_key(SrtpRandomSource source, PcSrtpKey& key, PcSrtpKeyText& text);

// make_pc_srtp_key with the installed source, handed to the media streams through `media` as
// pc_app_srtp_key (media_control.h). A failed draw clears pc_app_srtp_key, so an earlier stream's
// key is never used for the new one.
bool make_pc_app_srtp_key(MediaControl& media, PcSrtpKeyText& text);

}  // namespace zelto::softdev
