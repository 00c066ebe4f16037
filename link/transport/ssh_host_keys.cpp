#include "link/transport/ssh_host_keys.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings.h"
#include "link/link_namespace.h"
#include "platform/os/paths.h"
#include "platform/os/private_file.h"
#include "platform/os/registry.h"

namespace zelto::link {

namespace {

// The pins live in a file of their own beside the per-user settings: keeping one must never make
// the per-user key appear, which only the installer creates.
constexpr const char* kPinFileName = "/ssh_host_keys";
constexpr const char* kPinFileHeader = "# SSH host keys of the phones, one \"address fingerprint\" a line\n";
constexpr char kCommentMark = '#';
// A few dozen phones fill a kilobyte; a larger file is not ours.
constexpr std::size_t kMaxPinFileBytes = 64 * 1024;
constexpr char kLastBlank = ' ';
constexpr char kDelete = 0x7F;

// Where an earlier version kept a pin: a value of the per-user key.
constexpr const char* kOldValuePrefix = "SSH_HOSTKEY_";
constexpr const char* kFingerprintHeader = "Host key fingerprint is:";
constexpr const char* kFingerprintPrefix = "SHA256:";
constexpr std::size_t kFingerprintBytes = 256;

using Pins = std::vector<std::pair<std::string, std::string>>;

// One word of the file: something, without blanks or control characters.
bool is_word(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) <= static_cast<unsigned char>(kLastBlank) || ch == kDelete) return false;
  }
  return true;
}

std::string_view next_word(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

// The pin file: read whole and written whole, under its own lock, so that a pin kept by the
// session and one forgotten by a pairing dialog never undo each other.
class PinFile {
 public:
  std::string find(const std::string& phone) {
    std::lock_guard<std::mutex> guard(pin_file_lock_);
    for (const auto& [address, fingerprint] : load()) {
      if (address == phone) return fingerprint;
    }
    return "";
  }

  bool keep(const std::string& phone, const std::string& fingerprint) {
    std::lock_guard<std::mutex> guard(pin_file_lock_);
    Pins pins = load();
    bool replaced = false;
    for (auto& [address, kept] : pins) {
      if (address == phone) {
        kept = fingerprint;
        replaced = true;
      }
    }
    if (!replaced) pins.emplace_back(phone, fingerprint);
    return save(pins);
  }

  void forget(const std::string& phone) {
    std::lock_guard<std::mutex> guard(pin_file_lock_);
    Pins pins = load();
    const std::size_t before = pins.size();
    std::erase_if(pins, [&](const auto& pin) { return pin.first == phone; });
    if (pins.size() != before) save(pins);
  }

 private:
  static std::string path() { return platform::paths::user_config_dir() + kPinFileName; }

  // Lines that are not "address fingerprint" are passed over; words after the fingerprint too.
  static Pins load() {
    std::string text;
    Pins pins;
    if (platform::read_private_file(path(), text, kMaxPinFileBytes) != 0) return pins;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line.front() == kCommentMark) continue;
      const std::string_view address = next_word(line);
      const std::string_view fingerprint = next_word(line);
      if (is_word(address) && is_word(fingerprint)) pins.emplace_back(address, fingerprint);
    }
    return pins;
  }

  static bool save(const Pins& pins) {
    std::string text = kPinFileHeader;
    for (const auto& [address, fingerprint] : pins)
      text.append(address).append(1, ' ').append(fingerprint).append(1, '\n');
    return platform::replace_private_file(path(), text) == 0;
  }

  std::mutex pin_file_lock_;
};

PinFile& pin_file() {
  static PinFile file;
  return file;
}

std::string old_value_name(const std::string& phone_dotted) { return kOldValuePrefix + phone_dotted; }

// A pin an earlier version kept in the per-user settings ("" when none).
std::string old_pin(const std::string& phone_dotted) {
  char buf[kFingerprintBytes] = {};
  platform::Dword size = sizeof buf - 1;
  platform::Dword type = 0;
  const long res = platform::reg_get_value(platform::Hive::CurrentUser, kConfigKeyNoSlash, old_value_name(phone_dotted),
                                           platform::kRrfRtRegSz, &type, buf, &size);
  return res == 0 ? std::string(buf) : std::string();
}

// Empties the old value. The value exists, so the key does: this write never creates one.
void drop_old_pin(const std::string& phone_dotted) {
  if (old_pin(phone_dotted).empty()) return;
  platform::reg_set_value(platform::Hive::CurrentUser, kConfigKeyNoSlash, old_value_name(phone_dotted),
                          platform::kRegSz, "", 1);
}

}  // namespace

std::string ssh_pinned_host_key(const std::string& phone_dotted) {
  std::string fingerprint = pin_file().find(phone_dotted);
  if (!fingerprint.empty()) return fingerprint;
  // A pin from an earlier version is read once: it moves into the pin file.
  fingerprint = old_pin(phone_dotted);
  if (is_word(phone_dotted) && is_word(fingerprint) && pin_file().keep(phone_dotted, fingerprint)) {
    drop_old_pin(phone_dotted);
  }
  return fingerprint;
}

bool ssh_pin_host_key(const std::string& phone_dotted, const std::string& fingerprint) {
  if (!is_word(phone_dotted) || !is_word(fingerprint)) return false;
  return pin_file().keep(phone_dotted, fingerprint);
}

void ssh_forget_host_key(const std::string& phone_dotted) {
  pin_file().forget(phone_dotted);
  drop_old_pin(phone_dotted);
}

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
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace zelto::link
