#pragma once
// "Launch Phone Web UI": opens the phone's web page with the desktop's URL opener.
#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

// The opener used when the machine setting URL_OPENER names none.
inline constexpr const char* kDefaultUrlOpener = "/usr/bin/xdg-open";
// The address is formatted into a 30-byte buffer.
inline constexpr unsigned kWebUiUrlBytes = 30;

// Whether `text` is a dotted IPv4 address (four decimal numbers 0-255, nothing else).
bool is_dotted_ipv4(const char* text);
// The menu command: warnings when the phone's web server or its configuration mode is off,
// otherwise the opener with "http://ADDRESS" or "https://ADDRESS" as its one argument. What the
// phone said of its web server is in `pairing`; the opener and the boxes follow `config`.
void launch_phone_web_ui(const PairingSession& pairing, const Settings& config);

}  // namespace zelto::shell
