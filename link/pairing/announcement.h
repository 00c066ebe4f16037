#pragma once
// The phone's discovery datagram on UDP port 2081: the first 16 bytes are interpreted, bytes a
// shorter datagram does not carry read as 0.
//
//   0-3   phone's IPv4 address (network order)     4-5  control port (network order)
//   6-8   firmware major, minor, patch (old firmware: the maker's OUI, the MAC in 6-11)
//   9-14  not interpreted                            15   protocol (2: TLS offered)
#include <array>
#include <cstddef>
#include <cstdint>

namespace zelto::link {

inline constexpr uint16_t kDiscoveryPort = 2081;
inline constexpr std::size_t kAnnouncementBytes = 16;
inline constexpr std::size_t kDiscoveryReceiveBytes = 1024;
inline constexpr uint8_t kProtocolTls = 2;
inline constexpr uint16_t kManualPairingPort = 24804;
inline constexpr uint32_t kLoopbackSimulatorBe = 0x0100007Fu;  // 127.0.0.1 in network order

struct Announcement {
  uint32_t phone_addr_be = 0;
  uint16_t control_port_be = 0;
  std::array<uint8_t, 6> mac_or_version{};  // bytes 6-11
  uint8_t protocol = 0;
  std::size_t length = 0;  // the datagram's length, only logged
};

// Decodes the first 16 bytes of a datagram of `len` bytes.
Announcement decode_announcement(const uint8_t* data, std::size_t len);
// Whether bytes 6-8 equal the old-firmware OUI (the setting's low 24 bits, first byte highest);
// a setting above 24 bits matches nothing.
bool is_old_firmware(const Announcement& a, uint32_t old_fw_oui);
// A datagram counts as an announcement only when its address field is its sender's address, that
// address is a usable unicast one and the control port is not 0.
bool is_trustworthy_announcement(const Announcement& a, uint32_t sender_be);

// Firmware version tests, (major, minor) compared as a pair.
struct FirmwareVersion {
  uint8_t major = 0, minor = 0, patch = 0;
};
bool is_kalbo_load(FirmwareVersion v);          // exactly 5.3.0
bool uses_new_xml_format(FirmwareVersion v);    // 5.4 or later
bool closes_pairing_dialog(FirmwareVersion v);  // 5.5 or later

}  // namespace zelto::link
