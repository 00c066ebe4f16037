#pragma once
// The bus driver's settings, read from the machine registry under the same key as Norvex's:
//
//   USBIP_EXPORT          DWORD        1: export the device over TCP as well (0: no TCP listener;
//                                      the local vhci-hcd attach needs none)
//   USBIP_LISTEN_ADDRESS  string       the IPv4 address the USB/IP server listens on ("127.0.0.1")
//   USBIP_ALLOWED_PEERS   string list  importers allowed to connect: IPv4 addresses or
//                                      address/prefix entries, in a multi-string or separated by
//                                      commas or blanks in a string ("127.0.0.1")
//   USBIP_PORT            DWORD        the TCP port (3240)
//   USERS_GROUP           string       the group of the app's users ("corvala"): an importer on
//                                      this machine must run as root or as one of its members
//
// A value that is missing keeps its default; one that cannot be used is reported and keeps it too.
#include <cstdint>
#include <string>
#include <vector>

#include "common/app_identity.h"

namespace busdriver {

inline constexpr const char* kSettingsKey = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir\\";
inline constexpr const char* kDefaultListenAddress = "127.0.0.1";
inline constexpr const char* kDefaultAllowedPeers = "127.0.0.1";
using zelto::common::kDefaultUsersGroup;
using zelto::common::kUsersGroupValue;
inline constexpr uint16_t kDefaultUsbipPort = 3240;

struct PeerRange {
  uint32_t network = 0;  // host order
  uint32_t mask = 0;     // host order
};

struct Settings {
  bool export_tcp = false;
  std::string listen_address = kDefaultListenAddress;
  uint32_t listen_addr_be = 0;
  uint16_t port = kDefaultUsbipPort;
  std::vector<PeerRange> allowed;
  std::string users_group = kDefaultUsersGroup;
};

// Parses one list of peers ("a.b.c.d" or "a.b.c.d/n", separated by commas, blanks or NULs).
// false with the first bad entry in `bad`.
bool parse_peers(const std::string& text, std::vector<PeerRange>& out, std::string& bad);
bool peer_allowed(const std::vector<PeerRange>& allowed, uint32_t addr_be);

// Reads the settings; each problem is one line in `problems`.
Settings read_settings(std::vector<std::string>& problems);

}  // namespace busdriver
