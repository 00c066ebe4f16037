#pragma once
// The bit layout of a pairing code, without characters, clock or randomness.
//
// A code carries a 48-bit word W, 6 bits per character, character 1 holding bits 47-42. From its
// most significant byte down, W is the 40-bit payload U (after the transforms) and the flag byte F.
// Before the transforms U is, from its least significant byte up: B0 = T (6 bits) above the two
// high bits of the 10-bit random value R, then B1 to B4, the four carried octets (for an address,
// B1 is the first octet of its dotted text). F is the low byte of R; its bits 0-3 select the
// transforms and bit 4 the alphabet of characters 1 to 7.
#include <cstddef>
#include <cstdint>

namespace zelto::link {

inline constexpr std::size_t kPasscodeChars = 8;          // characters of a code
inline constexpr std::size_t kPasscodeBytes = 9;          // ... and its terminating zero
inline constexpr std::size_t kPasscodeCarriedOctets = 4;  // B1 to B4
inline constexpr unsigned kPasscodeTimeLimit = 64;        // T is 6 bits
inline constexpr unsigned kPasscodeRandomLimit = 1024;    // R is 10 bits

// Bits of the flag byte F.
enum PasscodeFlag : unsigned {
  PASSCODE_FLAG_REVERSE_BYTES = 1u << 0,    // B0..B4 become B4..B0
  PASSCODE_FLAG_EXCHANGE_PAIRS = 1u << 1,   // B0 B1 B2 B3 B4 become B3 B4 B2 B0 B1
  PASSCODE_FLAG_SWAP_HALVES = 1u << 2,      // the two 4-bit halves of each byte change places
  PASSCODE_FLAG_REVERSE_BITS = 1u << 3,     // bit order reversed inside each byte
  PASSCODE_FLAG_SECOND_ALPHABET = 1u << 4,  // characters 1 to 7 from the second table
};

// `value`'s five low bytes each with its bit order reversed (bits above 39 are dropped).
uint64_t reverse_byte_bits(uint64_t value);

// Applies the transforms `flags` selects to the 40-bit payload, and undoes them.
uint64_t scramble_payload(uint64_t payload, unsigned flags);
uint64_t unscramble_payload(uint64_t payload, unsigned flags);

// W for the carried octets B1..B4 (`octets[0]` is B1), time field `t` and random value `r`.
uint64_t passcode_word(const uint8_t octets[kPasscodeCarriedOctets], unsigned t, unsigned r);

// The eight 6-bit values of W, character 1 first.
void passcode_word_values(uint64_t word, uint8_t values[kPasscodeChars]);

// The carried octets B1..B4 of a received word: its payload, unscrambled by `flags`.
void passcode_word_octets(uint64_t word, unsigned flags, uint8_t octets[kPasscodeCarriedOctets]);

}  // namespace zelto::link
