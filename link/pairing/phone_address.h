#pragma once
// The paired phone's IPv4 address as text ("192.0.2.10"), written by the session when it learns
// the address and read by the tray menu and the web-page command on the main thread. It is copied
// under a lock so that a reader never sees half of an address.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

// Dotted IPv4 text and its terminating zero.
inline constexpr std::size_t kPhoneIpTextBytes = 16;

inline std::mutex phone_ip_text_lock;
inline std::string phone_ip_text_value;

inline std::string get_phone_ip_text() {
  std::lock_guard<std::mutex> guard(phone_ip_text_lock);
  return phone_ip_text_value;
}

// Keeps at most kPhoneIpTextBytes - 1 characters.
inline void set_phone_ip_text(std::string_view text) {
  std::lock_guard<std::mutex> guard(phone_ip_text_lock);
  phone_ip_text_value.assign(text.substr(0, kPhoneIpTextBytes - 1));
}
