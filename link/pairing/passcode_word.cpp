/*
 * Packs a time field, a 10-bit random value and four carried octets into the 48-bit pairing-code
 * word, and gets the octets back. passcode_word lays out the five payload bytes, scrambles them
 * with the transforms that R's low byte selects, and appends that byte as F. Decoding splits W
 * into its eight 6-bit values and passes the payload with F to passcode_word_octets, which undoes
 * the transforms.
 */
#include "link/pairing/passcode_word.h"

namespace zelto::link {

namespace {

constexpr unsigned kPayloadBytes = 5;
constexpr unsigned kFlagBits = 8;
constexpr unsigned kValueBits = 6;
constexpr unsigned kTimeShift = 2;        // T above R's two high bits in B0
constexpr unsigned kRandomHighShift = 8;  // R's bits 9-8 go to B0
// Keeps the payload to 40 bits, so shifting it up by the 8 flag bits leaves W within the 48 bits
// that eight 6-bit characters hold.
constexpr uint64_t kPayloadMask = (uint64_t{1} << 40) - 1;
constexpr uint64_t kValueMask = (1u << kValueBits) - 1;
constexpr unsigned kLowBitsMask = 0x03;
constexpr unsigned kByteMask = 0xFF;

struct Bytes {
  uint8_t b[kPayloadBytes];
};

// Byte i takes bits 8i to 8i+7, so b[0] is B0, the least significant; join puts them back the same
// way.
Bytes split(uint64_t payload) {
  Bytes out{};
  for (unsigned i = 0; i < kPayloadBytes; ++i) out.b[i] = static_cast<uint8_t>((payload >> (8 * i)) & kByteMask);
  return out;
}

uint64_t join(const Bytes& in) {
  uint64_t payload = 0;
  for (unsigned i = 0; i < kPayloadBytes; ++i) payload |= uint64_t{in.b[i]} << (8 * i);
  return payload;
}

uint8_t reverse_bits(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>((r << 1) | ((v >> i) & 1));
  return r;
}

Bytes reverse_bytes(const Bytes& in) { return Bytes{{in.b[4], in.b[3], in.b[2], in.b[1], in.b[0]}}; }
// Its own inverse.
Bytes exchange_pairs(const Bytes& in) { return Bytes{{in.b[3], in.b[4], in.b[2], in.b[0], in.b[1]}}; }

uint64_t swap_halves(uint64_t payload) {
  Bytes bytes = split(payload);
  // Each byte's nibbles trade places, so 0x3C becomes 0xC3.
  for (auto& v : bytes.b) v = static_cast<uint8_t>((v << 4) | (v >> 4));
  return join(bytes);
}

}  // namespace

uint64_t reverse_byte_bits(uint64_t value) {
  Bytes bytes = split(value & kPayloadMask);
  for (auto& v : bytes.b) v = reverse_bits(v);
  return join(bytes);
}

uint64_t scramble_payload(uint64_t payload, unsigned flags) {
  payload &= kPayloadMask;
  if (flags & PASSCODE_FLAG_REVERSE_BYTES) payload = join(reverse_bytes(split(payload)));
  if (flags & PASSCODE_FLAG_EXCHANGE_PAIRS) payload = join(exchange_pairs(split(payload)));
  if (flags & PASSCODE_FLAG_SWAP_HALVES) payload = swap_halves(payload);
  if (flags & PASSCODE_FLAG_REVERSE_BITS) payload = reverse_byte_bits(payload);
  return payload;
}

// Every transform is its own inverse, so running them in the opposite order to scramble_payload
// restores the payload.
uint64_t unscramble_payload(uint64_t payload, unsigned flags) {
  payload &= kPayloadMask;
  if (flags & PASSCODE_FLAG_REVERSE_BITS) payload = reverse_byte_bits(payload);
  if (flags & PASSCODE_FLAG_SWAP_HALVES) payload = swap_halves(payload);
  if (flags & PASSCODE_FLAG_EXCHANGE_PAIRS) payload = join(exchange_pairs(split(payload)));
  if (flags & PASSCODE_FLAG_REVERSE_BYTES) payload = join(reverse_bytes(split(payload)));
  return payload;
}

uint64_t passcode_word(const uint8_t octets[kPasscodeCarriedOctets], unsigned t, unsigned r) {
  // Out-of-range inputs wrap instead of spilling into other fields; for example, r = 1100 becomes
  // 76.
  t %= kPasscodeTimeLimit;
  r %= kPasscodeRandomLimit;
  Bytes bytes{};
  // With t = 5 and r = 0x2A3, B0 is 5 << 2 | 2 = 0x16, and F is 0xA3. That F sets bits 0 and 1
  // (reverse the bytes, then exchange the pairs) and leaves bit 4 clear, which selects the first
  // alphabet.
  bytes.b[0] = static_cast<uint8_t>((t << kTimeShift) | ((r >> kRandomHighShift) & kLowBitsMask));
  for (unsigned i = 0; i < kPasscodeCarriedOctets; ++i) bytes.b[i + 1] = octets[i];
  // F bits 5 to 7 change nothing in the payload, but they still travel in W.
  const unsigned flags = r & kByteMask;
  return (scramble_payload(join(bytes), flags) << kFlagBits) | flags;
}

void passcode_word_values(uint64_t word, uint8_t values[kPasscodeChars]) {
  for (unsigned i = 0; i < kPasscodeChars; ++i) {
    // Character i takes bits 6(7-i) to 6(7-i)+5, so character 1 takes bits 47-42 and character 8
    // takes bits 5-0.
    values[i] = static_cast<uint8_t>((word >> (kValueBits * (kPasscodeChars - 1 - i))) & kValueMask);
  }
}

void passcode_word_octets(uint64_t word, unsigned flags, uint8_t octets[kPasscodeCarriedOctets]) {
  // B0 is dropped here, so the time field and R's high bits are not returned.
  const Bytes bytes = split(unscramble_payload(word >> kFlagBits, flags));
  for (unsigned i = 0; i < kPasscodeCarriedOctets; ++i) octets[i] = bytes.b[i + 1];
}

}  // namespace zelto::link
