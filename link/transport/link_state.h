#pragma once
// The control link's kinds (PairingSession::link_kind).

namespace zelto::link {

enum LinkKind : int {
  LINK_NONE = 0,
  LINK_TCP = 1,  // plain TCP (direct or through the SSH tunnel)
  LINK_TLS = 2,
};

}  // namespace zelto::link
