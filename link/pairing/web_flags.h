#pragma once
// What the phone said about its web server, kept by the session for the tray menu and the window
// procedure. Each is 0 or 1; written by the session thread, read on the main thread.
#include <atomic>

namespace zelto::link {

// 1 once the phone sent its web-server configuration in this session.
inline std::atomic<int> web_config_received{0};
// The web server runs on the phone.
inline std::atomic<int> httpd_enabled{0};
// Its configuration mode is on.
inline std::atomic<int> httpd_cfg_enabled{0};
// It is reached over https.
inline std::atomic<int> httpd_cfg_secured{0};

}  // namespace zelto::link
