// Feeds arbitrary text to the pairing-code decoder (the code the user types). The text sits in a
// buffer of exactly its size plus the terminating zero, so any read past it is caught. A decoded
// 8-character code must survive a round trip through the encoder's word layout.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/pairing/passcode.h"
#include "link/pairing/passcode_word.h"

using namespace zelto::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> code(data, data + size);
  code.push_back('\0');
  constexpr uint32_t kUntouched = 0xA5A5A5A5u;
  uint32_t ip = kUntouched;
  const int ok = decode_passcode(code.data(), &ip);
  if (ok != 0 && ok != 1) __builtin_trap();
  if (ok == 0 && ip != kUntouched) __builtin_trap();

  // A valid 8-character code: re-encoding its address with the time and random value it carried
  // must give a code that decodes to the same address.
  if (ok == 1 && std::strlen(code.data()) == kPasscodeChars) {
    uint8_t octets[kPasscodeCarriedOctets];
    std::memcpy(octets, &ip, sizeof octets);
    for (unsigned r : {0u, 0x1Fu, 0x3FFu}) {
      char again[kPasscodeBytes];
      passcode_text(passcode_word(octets, 0, r), again);
      uint32_t back = 0;
      if (decode_passcode(again, &back) != 1 || back != ip) __builtin_trap();
    }
  }

  // The proof's chained tail reads and writes only inside its 129 bytes, whatever came before.
  char secret[kPasscodeSecretBytes] = {};
  std::memcpy(secret, code.data(), size < kPasscodeSecretChars ? size : kPasscodeSecretChars);
  extend_passcode_secret(secret, kPasscodeSecretChainStart);
  if (secret[kPasscodeSecretChars] != '\0') __builtin_trap();
  return 0;
}
