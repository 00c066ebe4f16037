/*
 * Decides whether a connecting importer is admitted and words a refusal's reason. The address must
 * lie in an allowed range before the socket's owner is looked at; a remote peer in the list needs
 * no user, while a local one must be root or in the users' group.
 */
#include "busdriver/importer_admission.h"

namespace busdriver {

namespace {

// 127.0.0.0/8, as a network in host order.
constexpr uint32_t kLoopbackNetwork = 0x7F000000;
constexpr uint32_t kLoopbackMask = 0xFF000000;

bool loopback(uint32_t addr_be) {
  // Built on each call; the /8 mask makes any 127.x.y.z address match.
  const std::vector<PeerRange> loopback_range = {{kLoopbackNetwork, kLoopbackMask}};
  return peer_allowed(loopback_range, addr_be);
}

}  // namespace

Admission admit_importer(const std::vector<PeerRange>& allowed, uint32_t addr_be, const PeerOwner& owner,
                         const std::function<bool(uint32_t uid)>& in_users_group) {
  if (!peer_allowed(allowed, addr_be)) return Admission::kAddressNotAllowed;
  // A loopback address whose socket is not found here is refused, since its user cannot be
  // checked.
  if (!owner.on_this_machine) return loopback(addr_be) ? Admission::kOwnerUnknown : Admission::kAllowed;
  if (!owner.uid) return Admission::kOwnerUnknown;
  if (*owner.uid == kRootUid || in_users_group(*owner.uid)) return Admission::kAllowed;
  return Admission::kUserNotAllowed;
}

std::string refusal_text(Admission a, const PeerOwner& owner, const std::string& users_group) {
  switch (a) {
    case Admission::kAllowed:
      return "allowed";
    case Admission::kAddressNotAllowed:
      return "the address is not allowed";
    case Admission::kUserNotAllowed:
      return "its user (uid " + std::to_string(owner.uid.value_or(0)) + ") is neither root nor in the group " +
             users_group;
    case Admission::kOwnerUnknown:
      return "its socket's user cannot be found on this machine";
  }
  return "";
}

}  // namespace busdriver
