/*
 * Keeps one pinned SSH host-key fingerprint per phone in a current-user registry value under the
 * config key. The value is named SSH_HOSTKEY_ followed by the phone's dotted address. Reading,
 * pinning and forgetting all go through that one value name. SshFingerprintScanner pulls the
 * fingerprint out of the SSH client's output, one line at a time.
 */
#include "link/ssh_host_keys.h"

#include "platform/registry.h"
#include "shell/config.h"

namespace {

constexpr const char* kValuePrefix = "SSH_HOSTKEY_";
constexpr const char* kFingerprintHeader = "Host key fingerprint is:";
constexpr const char* kFingerprintPrefix = "SHA256:";
constexpr std::size_t kFingerprintBytes = 256;

std::string value_name(const std::string& phone_dotted) { return kValuePrefix + phone_dotted; }

}  // namespace

std::string ssh_pinned_host_key(const std::string& phone_dotted) {
  char buf[kFingerprintBytes] = {};
  // The size passed leaves out the last byte, so the zero-filled buffer always ends in a
  // terminator, even at the full 255 bytes.
  platform::Dword size = sizeof buf - 1;
  platform::Dword type = 0;
  long res = platform::reg_get_value(platform::Hive::CurrentUser, kConfigKeyNoSlash, value_name(phone_dotted),
                                     platform::kRrfRtRegSz, &type, buf, &size);
  // Any failure, including a missing value, reads as an empty text, the same as no pin.
  return res == 0 ? std::string(buf) : std::string();
}

bool ssh_pin_host_key(const std::string& phone_dotted, const std::string& fingerprint) {
  if (platform::reg_create_key(platform::Hive::CurrentUser, kConfigKeyNoSlash) != 0) return false;
  return platform::reg_set_value(platform::Hive::CurrentUser, kConfigKeyNoSlash, value_name(phone_dotted),
                                 platform::kRegSz, fingerprint.c_str(),
                                 static_cast<platform::Dword>(fingerprint.size() + 1)) == 0;
}

void ssh_forget_host_key(const std::string& phone_dotted) {
  // When there is no pin or the value is already empty, nothing is written, so a missing value
  // stays missing.
  if (ssh_pinned_host_key(phone_dotted).empty()) return;
  // An empty text is no pin: the next connection is a first contact again.
  platform::reg_set_value(platform::Hive::CurrentUser, kConfigKeyNoSlash, value_name(phone_dotted),
                          platform::kRegSz, "", 1);
}

// Works across two calls: a line that starts with the header arms the scanner, and only the next
// line is searched. That line disarms it whether or not it holds a fingerprint.
std::optional<std::string> SshFingerprintScanner::feed(const std::string& line) {
  if (line.rfind(kFingerprintHeader, 0) == 0) {
    next_is_fingerprint_ = true;
    return std::nullopt;
  }
  if (!next_is_fingerprint_) return std::nullopt;
  next_is_fingerprint_ = false;
  // "ssh-ed25519 255 SHA256:YOub+Joa5bNvNFBMttJmcfvuQUmEX96iQghtiEitk38"
  std::size_t at = line.find(kFingerprintPrefix);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = line.find_first_of(" \t", at);
  // The result keeps the SHA256: prefix and ends at the first space or tab. For example, "x 255
  // SHA256:abc tail" gives "SHA256:abc".
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
