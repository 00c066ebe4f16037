/*
 * Reads the service's two values from the machine-level config key, falling back to the common
 * defaults when a value cannot be read. settings_file_problems checks the same key against the
 * kReadValues list.
 */
#include "service/service_settings.h"

#include "common/deskphone_identity.h"
#include "platform/os/registry.h"
#include "service/service_namespace.h"

namespace service {

namespace {
constexpr platform::Dword kUsersGroupMaxBytes = 256;
// The values read below, with the types they are read as.
constexpr platform::ReadValue kReadValues[] = {
    {platform::Hive::LocalMachine, kUsersGroupValue, platform::kRrfRtRegSz},
    {platform::Hive::LocalMachine, kUsbVendorIdValue, platform::kRrfRtDword},
};
}  // namespace

std::vector<std::string> settings_file_problems() {
  return platform::settings_problems(kServiceConfigKey, kReadValues);
}

std::string users_group_name() {
  // The buffer holds at most 256 bytes; a read that fails, or finds an empty string, yields
  // kDefaultUsersGroup.
  char buf[kUsersGroupMaxBytes] = {};
  platform::Dword size = sizeof buf;
  if (platform::reg_get_value(platform::Hive::LocalMachine, kServiceConfigKey, kUsersGroupValue, platform::kRrfRtRegSz,
                              nullptr, buf, &size) == platform::kErrorSuccess &&
      buf[0] != '\0') {
    return buf;
  }
  return kDefaultUsersGroup;
}

uint32_t usb_vendor_id() {
  // Any failed DWORD read yields kDefaultUsbVendorId, while a stored 0 is returned as 0.
  uint32_t value = 0;
  platform::Dword size = sizeof value;
  if (platform::reg_get_value(platform::Hive::LocalMachine, kServiceConfigKey, kUsbVendorIdValue, platform::kRrfRtDword,
                              nullptr, &value, &size) == platform::kErrorSuccess) {
    return value;
  }
  return kDefaultUsbVendorId;
}

}  // namespace service
