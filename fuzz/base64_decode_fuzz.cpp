// Feeds arbitrary text to every base64 decoder. The input is copied into a buffer of exactly its
// size (plus the terminating zero for the zero-terminated decoder), so any read past the text is
// caught; outputs are sized exactly as each routine asks, so any write past them is caught too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "common/base64.h"

using namespace zelto::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);

  // Zero-terminated form: the text up to its first zero byte.
  std::vector<char> terminated(text);
  terminated.push_back('\0');
  const std::size_t len = std::strlen(terminated.data());
  std::vector<uint8_t> room(base64_decoded_room(len) + 1);
  if (base64_decode(terminated.data(), room.data(), room.size()) != 0) __builtin_trap();
  if (room[room.size() - 1] != 0) __builtin_trap();
  // One byte short: refused without a write past the buffer.
  std::vector<uint8_t> tight(room.size() - 1);
  if (base64_decode(terminated.data(), tight.data(), tight.size()) != -1) __builtin_trap();

  // Strict form: what it accepts must encode back to the same text.
  std::vector<uint8_t> octets(size / 4 * 3);
  const long n = base64_decode_bytes(text.data(), size, octets.data(), octets.size());
  if (n >= 0) {
    std::vector<char> again(base64_encoded_length(static_cast<std::size_t>(n)) + 1);
    if (base64_encode_bytes(octets.data(), static_cast<std::size_t>(n), again.data(), again.size()) != 0)
      __builtin_trap();
    // Texts whose last character carries non-zero spare bits decode but do not come back equal;
    // so compare the octets of a second decode instead.
    std::vector<uint8_t> twice(octets.size());
    if (base64_decode_bytes(again.data(), std::strlen(again.data()), twice.data(), twice.size()) != n) __builtin_trap();
    if (!std::equal(twice.begin(), twice.begin() + n, octets.begin())) __builtin_trap();
  }

  uint8_t key[kSrtpKeyOctets];
  decode_inline_srtp_key(text.data(), size, key);
  return 0;
}
