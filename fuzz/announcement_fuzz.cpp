// A datagram on the discovery port, decoded as an announcement and put through every check the
// discovery server makes of it. The input's first four bytes are the datagram's sender (network
// order), the rest is the datagram, copied into a buffer of exactly its size so that a read past
// it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/pairing/announcement.h"

using namespace zelto::link;

namespace {
constexpr std::size_t kSenderBytes = 4;
// The old-firmware settings tried: the default maker's OUI, a setting above 24 bits, none.
constexpr uint32_t kOuiSettings[] = {0x0004F2u, 0x01000000u, 0u};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSenderBytes) return 0;
  uint32_t sender_be = 0;
  std::memcpy(&sender_be, data, kSenderBytes);
  const std::vector<uint8_t> datagram(data + kSenderBytes, data + size);

  const Announcement a = decode_announcement(datagram.data(), datagram.size());
  if (a.length != datagram.size()) __builtin_trap();
  // Bytes the datagram carries are taken as they stand; those it does not carry read as 0.
  uint8_t bytes[kAnnouncementBytes] = {};
  if (!datagram.empty()) {
    std::memcpy(bytes, datagram.data(), datagram.size() < kAnnouncementBytes ? datagram.size() : kAnnouncementBytes);
  }
  if (std::memcmp(&a.phone_addr_be, bytes, sizeof a.phone_addr_be) != 0) __builtin_trap();
  if (a.protocol != bytes[kAnnouncementBytes - 1]) __builtin_trap();

  // An announcement is trusted only for its own sender, with a port to call.
  if (is_trustworthy_announcement(a, sender_be) && (a.phone_addr_be != sender_be || a.control_port_be == 0)) {
    __builtin_trap();
  }
  for (uint32_t oui : kOuiSettings) {
    if (is_old_firmware(a, oui) && oui > 0x00FFFFFFu) __builtin_trap();
  }
  const FirmwareVersion v{a.mac_or_version[0], a.mac_or_version[1], a.mac_or_version[2]};
  // The features come in order: a firmware that closes the dialog also speaks the new format.
  if (closes_pairing_dialog(v) && !uses_new_xml_format(v)) __builtin_trap();
  if (is_kalbo_load(v) && uses_new_xml_format(v)) __builtin_trap();
  return 0;
}
