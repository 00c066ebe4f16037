/*
 * Encodes octets three at a time into four alphabet characters, and decodes through a 256-entry
 * table that maps each character code back to its six-bit value. Both decoders share decode_group.
 * The lenient one skips non-alphabet characters and writes three octets per four-character step.
 * The strict one rejects malformed text and copies only the octets its padding allows.
 * decode_inline_srtp_key finds the key text after its marker and hands it to the strict decoder.
 */
#include "common/base64.h"

#include <array>
#include <cstring>
#include <string_view>

namespace zelto::common {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr int kNotAlphabet = -1;
constexpr std::size_t kGroupChars = 4;
constexpr std::size_t kGroupOctets = 3;
constexpr std::string_view kInlineMarker = "inline:";

// Value of each character code, kNotAlphabet for codes outside the alphabet (every code has an
// entry, so no character can index outside the table).
constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> values{};
  for (auto& v : values) v = kNotAlphabet;
  // The cast keeps a character with the high bit set from becoming a negative index.
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}
constexpr std::array<int8_t, 256> kValues = make_values();

int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

void empty_text(char* dest, std::size_t dest_size) {
  if (dest_size > 0) dest[0] = '\0';
}

// Writes the four characters of one group of k (1 to 3) octets.
void encode_group(const uint8_t* in, std::size_t k, char* out) {
  const uint8_t b0 = in[0];
  const uint8_t b1 = k > 1 ? in[1] : 0;
  const uint8_t b2 = k > 2 ? in[2] : 0;
  // For example "Ma" (0x4D 0x61, k = 2) gives the values 19, 22 and 4 and then padding, that is
  // "TWE=".
  out[0] = kAlphabet[b0 >> 2];
  out[1] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
  out[2] = k > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : kPad;
  out[3] = k > 2 ? kAlphabet[b2 & 0x3F] : kPad;
}

void decode_group(const int p[kGroupChars], uint8_t* out) {
  out[0] = static_cast<uint8_t>(((p[0] << 2) | (p[1] >> 4)) & 0xFF);
  out[1] = static_cast<uint8_t>(((p[1] << 4) | (p[2] >> 2)) & 0xFF);
  out[2] = static_cast<uint8_t>(((p[2] << 6) | p[3]) & 0xFF);
}

bool is_base64_char(char c) { return c == kPad || value_of(c) != kNotAlphabet; }

}  // namespace

int base64_encode_bytes(const uint8_t* source, std::size_t n, char* dest, std::size_t dest_size) {
  // The +1 is the terminating zero: five octets need 8 characters and so 9 bytes.
  if (base64_encoded_length(n) + 1 > dest_size) {
    empty_text(dest, dest_size);
    return -1;
  }
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; i += kGroupOctets, o += kGroupChars) {
    // The last group takes only the octets left (two when n is 5), and encode_group pads its
    // remaining positions.
    encode_group(source + i, n - i < kGroupOctets ? n - i : kGroupOctets, dest + o);
  }
  dest[o] = '\0';
  return 0;
}

int base64_encode(const char* source, char* dest, std::size_t dest_size) {
  return base64_encode_bytes(reinterpret_cast<const uint8_t*>(source), std::strlen(source), dest, dest_size);
}

int base64_decode(const char* text, uint8_t* out, std::size_t out_size) {
  const std::size_t len = std::strlen(text);
  // Room is reckoned from the raw length, skipped characters included, so 8 characters need 6
  // octets plus a zero byte, 7 bytes in all.
  if (base64_decoded_room(len) + 1 > out_size) {
    if (out_size > 0) out[0] = 0;
    return -1;
  }
  std::size_t o = 0;
  // Each group starts four characters after the previous one, whatever its characters were; the
  // last group may be short, and then its missing positions count as 0.
  for (std::size_t start = 0; start < len; start += kGroupChars, o += kGroupOctets) {
    int p[kGroupChars] = {0, 0, 0, 0};
    std::size_t at = start;
    for (std::size_t pos = 0; pos < kGroupChars; ++pos) {
      while (at < len && value_of(text[at]) == kNotAlphabet) ++at;
      // When the text runs out partway through a group, the remaining positions keep 0, yet the
      // group still yields three octets.
      if (at == len) break;
      p[pos] = value_of(text[at++]);
    }
    decode_group(p, out + o);
  }
  out[o] = 0;
  return 0;
}

long base64_decode_bytes(const char* text, std::size_t len, uint8_t* out, std::size_t out_size) {
  if (len % kGroupChars != 0) return -1;
  std::size_t pads = 0;
  // Padding is counted only at the very end: "TWE=" has one pad and carries 4 / 4 * 3 - 1 = 2
  // octets.
  if (len > 0 && text[len - 1] == kPad) pads = (len > 1 && text[len - 2] == kPad) ? 2 : 1;
  const std::size_t octets = len / kGroupChars * kGroupOctets - pads;
  if (octets > out_size) return -1;
  // Every character before the padding must be an alphabet character ("=" inside is malformed).
  for (std::size_t i = 0; i < len - pads; ++i) {
    if (value_of(text[i]) == kNotAlphabet) return -1;
  }
  std::size_t o = 0;
  for (std::size_t start = 0; start < len; start += kGroupChars) {
    int p[kGroupChars] = {0, 0, 0, 0};
    for (std::size_t pos = 0; pos < kGroupChars; ++pos) {
      const char c = text[start + pos];
      p[pos] = c == kPad ? 0 : value_of(c);
    }
    uint8_t group[kGroupOctets];
    decode_group(p, group);
    // Only the last group can be short: for "TWE=" just two of its three decoded octets are
    // copied.
    const std::size_t take = octets - o < kGroupOctets ? octets - o : kGroupOctets;
    std::memcpy(out + o, group, take);
    o += take;
  }
  return static_cast<long>(octets);
}

bool decode_inline_srtp_key(const char* text, std::size_t len, uint8_t key[kSrtpKeyOctets]) {
  const std::string_view all(text, len);
  const std::size_t marker = all.find(kInlineMarker);
  if (marker == std::string_view::npos) return false;
  const std::string_view rest = all.substr(marker + kInlineMarker.size());
  std::size_t run = 0;
  while (run < rest.size() && is_base64_char(rest[run])) ++run;
  if (run != kSrtpKeyTextChars) return false;
  uint8_t octets[kSrtpKeyOctets];
  // Decoding into a local array leaves key untouched on failure, and requiring the exact octet
  // count also rejects texts whose padding does not match.
  if (base64_decode_bytes(rest.data(), run, octets, sizeof octets) != static_cast<long>(kSrtpKeyOctets)) return false;
  std::memcpy(key, octets, kSrtpKeyOctets);
  return true;
}

}  // namespace zelto::common
