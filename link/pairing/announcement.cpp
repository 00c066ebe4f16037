/*
 * Decodes the phone's discovery datagram into fields and answers the questions asked of it:
 * whether the firmware is old by its OUI, whether the sender can be believed, and which
 * firmware-dependent behaviours apply.
 */
#include "link/pairing/announcement.h"

#include <algorithm>
#include <cstring>

namespace zelto::link {

namespace {

constexpr uint32_t kOuiMask = 0x00FFFFFFu;
constexpr uint8_t kKalboMajor = 5, kKalboMinor = 3, kKalboPatch = 0;
constexpr uint8_t kNewXmlMajor = 5, kNewXmlMinor = 4;
constexpr uint8_t kCloseDialogMajor = 5, kCloseDialogMinor = 5;

// (major, minor) at least (want_major, want_minor).
bool at_least(const FirmwareVersion& v, uint8_t want_major, uint8_t want_minor) {
  // Minor counts only when the majors are equal: 5.10 passes a 5.4 test, and 6.0 passes 5.5.
  return v.major > want_major || (v.major == want_major && v.minor >= want_minor);
}

bool usable_unicast(uint32_t addr_be) {
  // addr_be is in network order, so its first byte in memory is the address's first octet on any
  // host.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr_be);
  if (addr_be == 0 || addr_be == 0xFFFFFFFFu) return false;
  return b[0] < 224;  // multicast (224/4) and the reserved block above it
}

}  // namespace

Announcement decode_announcement(const uint8_t* data, std::size_t len) {
  // Zero-filled so that fields a short datagram lacks read 0; bytes past the 16th are never
  // copied.
  uint8_t bytes[kAnnouncementBytes] = {};
  // An empty datagram may come without a buffer; memcpy takes no null pointer, even for no bytes.
  if (len != 0) std::memcpy(bytes, data, std::min(len, kAnnouncementBytes));
  Announcement a;
  std::memcpy(&a.phone_addr_be, bytes, sizeof a.phone_addr_be);
  std::memcpy(&a.control_port_be, bytes + 4, sizeof a.control_port_be);
  std::copy(bytes + 6, bytes + 12, a.mac_or_version.begin());
  a.protocol = bytes[15];
  // The real length, not the capped one.
  a.length = len;
  return a;
}

bool is_old_firmware(const Announcement& a, uint32_t old_fw_oui) {
  if ((old_fw_oui & ~kOuiMask) != 0) return false;
  // Bytes 6, 7 and 8 form the OUI with byte 6 highest: 00 1A 2B gives 0x001A2B.
  const uint32_t oui = static_cast<uint32_t>(a.mac_or_version[0]) << 16 |
                       static_cast<uint32_t>(a.mac_or_version[1]) << 8 | a.mac_or_version[2];
  return oui == old_fw_oui;
}

bool is_trustworthy_announcement(const Announcement& a, uint32_t sender_be) {
  return a.phone_addr_be == sender_be && usable_unicast(sender_be) && a.control_port_be != 0;
}

bool is_kalbo_load(FirmwareVersion v) {
  return v.major == kKalboMajor && v.minor == kKalboMinor && v.patch == kKalboPatch;
}
bool uses_new_xml_format(FirmwareVersion v) { return at_least(v, kNewXmlMajor, kNewXmlMinor); }
bool closes_pairing_dialog(FirmwareVersion v) { return at_least(v, kCloseDialogMajor, kCloseDialogMinor); }

}  // namespace zelto::link
