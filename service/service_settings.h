#pragma once
// The service's settings: values under the machine key that Norvex's settings live under too.
#include <cstdint>
#include <string>

namespace service {

inline constexpr const char* kServiceConfigKey = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir\\";
// The string value that names the group of the app's users (the shared objects' group).
inline constexpr const char* kUsersGroupValue = "USERS_GROUP";
inline constexpr const char* kDefaultUsersGroup = "corvala";
// The emulated device's vendor id, by which its endpoints are recognised.
inline constexpr const char* kUsbVendorIdValue = "USB_VENDOR_ID";

std::string users_group_name();
uint32_t usb_vendor_id();

}  // namespace service
