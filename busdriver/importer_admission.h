#pragma once
// Whom the USB/IP server lets import the device. The device carries the phone's microphone, so
// an importer must be named twice: its address must be among the allowed peers, and when it runs
// on this machine its user must be one the bus node itself admits (root or a member of the app's
// users' group); an address of this machine alone never lets every local user in. A loopback
// peer whose socket cannot be found here (one already gone) is refused.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "busdriver/settings.h"

namespace busdriver {

// What is known of the connecting socket's owner.
struct PeerOwner {
  bool on_this_machine = false;
  std::optional<uint32_t> uid;  // none: found here, but owned by nobody any more
};

enum class Admission { kAllowed, kAddressNotAllowed, kUserNotAllowed, kOwnerUnknown };

inline constexpr uint32_t kRootUid = 0;

// `in_users_group` says whether a user is a member of the app's users' group.
Admission admit_importer(const std::vector<PeerRange>& allowed, uint32_t addr_be, const PeerOwner& owner,
                         const std::function<bool(uint32_t uid)>& in_users_group);

// The reason of a refusal as a log line ends ("the address is not allowed", ...).
std::string refusal_text(Admission a, const PeerOwner& owner, const std::string& users_group);

}  // namespace busdriver
