#pragma once
// The status file a service writes on every report and other programs read: its path, its
// lines, and the names of the states. Private to platform/os/service_*.cpp.
#include <string>
#include <string_view>

#include "platform/os/service_control.h"

namespace platform::service_status {

// A service or unit name that is one file name of its folder.
bool valid_name(std::string_view name);

// The state's name in the file and in systemd's status text; empty for a state that is none.
std::string_view state_name(Dword state);

// Writes the status as the service's status file; reports reach the file in the order they were
// made. 0 or the error.
Dword write_status_file(const std::string& service, const ServiceStatus& status);

}  // namespace platform::service_status
