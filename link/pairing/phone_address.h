#pragma once
// The paired phone's IPv4 address as text ("192.0.2.10"), written by the session when it learns
// the address and read by the tray menu and the web-page command on the main thread. The pairing
// session keeps it (pairing_session.h).
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::link {

// Dotted IPv4 text and its terminating zero.
inline constexpr std::size_t kPhoneIpTextBytes = 16;

// The program's own pairing session's text, for the shell's wiring (tray menu, web page); below
// the shell each step uses the PairingSession it was handed.
std::string get_phone_ip_text();
// Keeps at most kPhoneIpTextBytes - 1 characters.
void set_phone_ip_text(std::string_view text);

}  // namespace zelto::link
