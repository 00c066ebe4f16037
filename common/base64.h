#pragma once
// Base64 (RFC 4648: standard alphabet, "=" padding) for the SRTP key texts of the control link.
//
// Two forms:
// - the link's own pair, base64_encode / base64_decode: the encoder takes a zero-terminated byte
//   string (so the PC's key is drawn until it holds no zero byte) and the decoder reads whole
//   groups of four alphabet characters without padding, writing three octets per group and a zero
//   byte after them;
// - an explicit-length, strict pair, base64_encode_bytes / base64_decode_bytes, for bytes that may
//   hold zero and for callers that need to know how many octets a text carried.
// Every routine is told the room it has and never writes or reads outside it.
#include <cstddef>
#include <cstdint>

#include "common/srtp_key.h"

namespace zelto::common {

inline constexpr std::size_t kSrtpKeyTextChars = 40;

// Characters of the base64 text of `n` octets, padding included, terminating zero excluded.
constexpr std::size_t base64_encoded_length(std::size_t n) { return (n + 2) / 3 * 4; }
// Octets base64_decode writes for a text of `chars` characters, terminating zero excluded.
constexpr std::size_t base64_decoded_room(std::size_t chars) { return (chars + 3) / 4 * 3; }

// Writes the base64 text of the zero-terminated `source` and a terminating zero into `dest`, which
// holds `dest_size` bytes. 0 on success; -1 when the text does not fit (then `dest` holds the empty
// text, when it has room for that).
int base64_encode(const char* source, char* dest, std::size_t dest_size);

// The same for `n` octets that may include zero bytes.
int base64_encode_bytes(const uint8_t* source, std::size_t n, char* dest, std::size_t dest_size);

// Reads the zero-terminated `text` as groups of four alphabet characters and writes three octets
// per group, then a zero byte, into `out` (`out_size` bytes). A character outside the alphabet is
// passed over and the next one of the text stands in for it, so the group borrows from the next
// one; a position for which the text has no character left ("=" padding, a short last group)
// counts as 0. 0 on success; -1 when the octets and the zero byte do not fit (then `out` holds the
// empty text, when it has room for that).
int base64_decode(const char* text, uint8_t* out, std::size_t out_size);

// Strict decoder of the `len` characters at `text`: whole groups of four alphabet characters,
// "=" only as the last one or two characters of the text. Returns the number of octets written to
// `out`, or -1 when the text is malformed or the octets do not fit in `out_size` bytes.
long base64_decode_bytes(const char* text, std::size_t len, uint8_t* out, std::size_t out_size);

// The phone's SRTP master key and salt from the text of its key element: the run of base64
// characters (padding included) right after "inline:" must be exactly kSrtpKeyTextChars long and
// decode to kSrtpKeyOctets octets. true with the octets in `key`; false (key untouched) otherwise.
bool decode_inline_srtp_key(const char* text, std::size_t len, uint8_t key[kSrtpKeyOctets]);

}  // namespace zelto::common
