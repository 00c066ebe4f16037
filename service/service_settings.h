#pragma once
// The service's settings: values under the machine key that Norvex's settings live under too.
#include <cstdint>
#include <string>
#include <vector>

#include "common/app_identity.h"

namespace service {

inline constexpr const char* kServiceConfigKey = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir\\";
using zelto::common::kDefaultUsersGroup;
using zelto::common::kUsersGroupValue;
// The emulated device's vendor id, by which its endpoints are recognised.
inline constexpr const char* kUsbVendorIdValue = "USB_VENDOR_ID";

std::string users_group_name();
// Why the settings file or a value the service reads from it cannot be taken, one line each
// naming the file, the line and the value.
std::vector<std::string> settings_file_problems();
uint32_t usb_vendor_id();

}  // namespace service
