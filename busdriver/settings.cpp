#include "busdriver/settings.h"

#include <algorithm>
#include <cstring>

#include "platform/net/tcp_connect.h"
#include "platform/os/registry.h"

namespace busdriver {

namespace {

constexpr uint32_t kAddressBits = 32;
constexpr uint32_t kMaxPort = 65535;
// Large enough for any list of addresses a person writes.
constexpr platform::Dword kTextBufferSize = 4096;
constexpr const char* kSeparators = ", \t\r\n";
constexpr int kBitsPerByte = 8;
constexpr std::size_t kAddressBytes = 4;
// A dotted address has a dot between each two of its bytes (inet_addr also takes shorter forms).
constexpr std::ptrdiff_t kAddressDots = kAddressBytes - 1;
// A prefix length has at most two digits (0 to 32).
constexpr std::size_t kMaxPrefixDigits = 2;

// An address as it sits in memory in network order, as a number whose top byte is its first.
uint32_t host_order(uint32_t addr_be) {
  uint8_t b[kAddressBytes];
  std::memcpy(b, &addr_be, sizeof b);
  uint32_t v = 0;
  for (uint8_t x : b) v = (v << kBitsPerByte) | x;
  return v;
}

// The dotted address, or false (the all-ones address is refused with the malformed ones).
bool dotted(const std::string& text, uint32_t& addr_be) {
  addr_be = platform::ipv4_from_text(text);
  return addr_be != platform::kIpv4None && std::count(text.begin(), text.end(), '.') == kAddressDots;
}

bool read_text(const char* name, platform::Dword flags, std::string& out, long& res) {
  std::string buf(kTextBufferSize, '\0');
  platform::Dword size = kTextBufferSize;
  platform::Dword type = 0;
  res = platform::reg_get_value(platform::Hive::LocalMachine, kSettingsKey, name, flags, &type, buf.data(), &size);
  if (res != 0) return false;
  buf.resize(size);
  // A multi-string's items are separated by NULs; a plain string ends with one.
  for (char& c : buf) {
    if (c == '\0') c = ' ';
  }
  out = buf;
  return true;
}

}  // namespace

bool parse_peers(const std::string& text, std::vector<PeerRange>& out, std::string& bad) {
  std::string separators(kSeparators);
  separators.push_back('\0');
  std::size_t at = 0;
  while ((at = text.find_first_not_of(separators, at)) != std::string::npos) {
    const std::size_t end = text.find_first_of(separators, at);
    const std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    const std::size_t slash = item.find('/');
    const std::string address = item.substr(0, slash);
    uint32_t prefix = kAddressBits;
    if (slash != std::string::npos) {
      const std::string bits = item.substr(slash + 1);
      if (bits.empty() || bits.size() > kMaxPrefixDigits || bits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(bits) > kAddressBits) {
        bad = item;
        return false;
      }
      prefix = static_cast<uint32_t>(std::stoul(bits));
    }
    uint32_t addr_be = 0;
    if (!dotted(address, addr_be)) {
      bad = item;
      return false;
    }
    PeerRange r;
    r.mask = prefix == 0 ? 0 : ~uint32_t{0} << (kAddressBits - prefix);
    r.network = host_order(addr_be) & r.mask;
    out.push_back(r);
  }
  return true;
}

bool peer_allowed(const std::vector<PeerRange>& allowed, uint32_t addr_be) {
  const uint32_t a = host_order(addr_be);
  for (const auto& r : allowed) {
    if ((a & r.mask) == r.network) return true;
  }
  return false;
}

namespace {

bool read_dword(const char* name, uint32_t& value) {
  platform::Dword size = sizeof value;
  return platform::reg_get_value(platform::Hive::LocalMachine, kSettingsKey, name, platform::kRrfRtDword, nullptr,
                                 &value, &size) == 0;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

}  // namespace

namespace {

// The values read below, with the types they are read as.
constexpr platform::ReadValue kReadValues[] = {
    {platform::Hive::LocalMachine, "USBIP_EXPORT", platform::kRrfRtDword},
    {platform::Hive::LocalMachine, kUsersGroupValue, platform::kRrfRtRegSz},
    {platform::Hive::LocalMachine, "USBIP_LISTEN_ADDRESS", platform::kRrfRtRegSz},
    {platform::Hive::LocalMachine, "USBIP_ALLOWED_PEERS", platform::kRrfRtRegSz | platform::kRrfRtRegMultiSz},
    {platform::Hive::LocalMachine, "USBIP_PORT", platform::kRrfRtDword},
};

}  // namespace

Settings read_settings(std::vector<std::string>& problems) {
  Settings s;
  // What keeps the administrator's file or a value of it from being read, named with its line.
  problems = platform::settings_problems(kSettingsKey, kReadValues);
  long res = 0;
  std::string text;
  uint32_t export_tcp = 0;
  if (read_dword("USBIP_EXPORT", export_tcp)) s.export_tcp = export_tcp != 0;
  if (read_text(kUsersGroupValue, platform::kRrfRtRegSz, text, res) && !trimmed(text).empty())
    s.users_group = trimmed(text);
  if (read_text("USBIP_LISTEN_ADDRESS", platform::kRrfRtRegSz, text, res)) {
    const std::string address = trimmed(text);
    uint32_t addr_be = 0;
    if (dotted(address, addr_be)) {
      s.listen_address = address;
    } else {
      problems.push_back("USBIP_LISTEN_ADDRESS \"" + address + "\" is no IPv4 address; listening on " +
                         s.listen_address);
    }
  }
  s.listen_addr_be = platform::ipv4_from_text(s.listen_address);

  std::string bad;
  if (read_text("USBIP_ALLOWED_PEERS", platform::kRrfRtRegSz | platform::kRrfRtRegMultiSz, text, res)) {
    std::vector<PeerRange> peers;
    if (parse_peers(text, peers, bad)) {
      s.allowed = peers;
    } else {
      problems.push_back("USBIP_ALLOWED_PEERS entry \"" + bad + "\" is not an address; allowing " +
                         kDefaultAllowedPeers);
    }
  }
  if (s.allowed.empty()) parse_peers(kDefaultAllowedPeers, s.allowed, bad);

  uint32_t port = 0;
  if (read_dword("USBIP_PORT", port)) {
    if (port == 0 || port > kMaxPort) {
      problems.push_back("USBIP_PORT " + std::to_string(port) + " is out of range; using " + std::to_string(s.port));
    } else {
      s.port = static_cast<uint16_t>(port);
    }
  }
  return s;
}

}  // namespace busdriver
