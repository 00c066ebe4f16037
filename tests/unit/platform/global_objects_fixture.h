#pragma once
// The named objects of the rate service as the tests make them: their names, size and mode, and
// the access that puts them in the application users' group.
#include <sys/types.h>

#include <cstddef>

#include "platform/os/global_objects.h"

namespace platform::global_objects_testing {

constexpr const char* kMappingName = "Global\\ZeltoSharedMemory";
constexpr const char* kRequestEvent = "Global\\CORVALA_ZELTO_WRITE_EVENT";
constexpr const char* kReplyEvent = "Global\\CORVALA_ZELTO_READ_EVENT";
constexpr std::size_t kMappingSize = 1024;
constexpr unsigned kSharedMode = 0660;
constexpr gid_t kAppUsersGroup = 4321;

inline GlobalAccess app_users_access() {
  GlobalAccess access;
  access.group = kAppUsersGroup;
  access.mode = kSharedMode;
  return access;
}

}  // namespace platform::global_objects_testing
