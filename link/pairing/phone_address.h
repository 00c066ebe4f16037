#pragma once
// The paired phone's IPv4 address as text ("192.0.2.10"), written by the session when it learns
// the address and read by the tray menu and the web-page command on the main thread. The pairing
// session keeps it (pairing_session.h).
#include <cstddef>

namespace zelto::link {

// Dotted IPv4 text and its terminating zero.
inline constexpr std::size_t kPhoneIpTextBytes = 16;

}  // namespace zelto::link
