#pragma once
// Trust on first use for the phones' SSH host keys: the first connection to a phone keeps the
// fingerprint the client reports, per phone address, in a private file beside the per-user
// settings (never in them: keeping a pin must not create the per-user key); later connections
// accept only that key. A pin an earlier version kept in the per-user settings is moved into the
// file when first read.
#include <optional>
#include <string>

namespace zelto::link {

// The kept fingerprint of the phone at `phone_dotted` ("" when none is kept).
std::string ssh_pinned_host_key(const std::string& phone_dotted);
// Keeps `fingerprint` for the phone. True when written; false also for an address or a
// fingerprint that is empty or holds blanks or control characters.
bool ssh_pin_host_key(const std::string& phone_dotted, const std::string& fingerprint);
// Forgets the phone's fingerprint (a new manual pairing with that phone).
void ssh_forget_host_key(const std::string& phone_dotted);

// Follows the client's verbose output line by line and gives back the host-key fingerprint
// ("SHA256:...") once the client has reported it.
class SshFingerprintScanner {
 public:
  std::optional<std::string> feed(const std::string& line);

 private:
  bool next_is_fingerprint_ = false;
};

}  // namespace zelto::link
