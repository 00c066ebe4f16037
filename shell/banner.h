#pragma once
// The start-up banner, the Citrix library probe and the "Configs:" lines.
#include "common/app_identity.h"
#include "platform/os/sysinfo.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

// The Citrix library, looked for in the program's own folder.
inline constexpr const char* kWfapiLibraryName = "libWFAPI.so";

// Loads the Citrix library; returns it or nullptr. Always writes one ungated line saying which.
void* loadWfapi();
// The banner's system line (and, with the Citrix library, its version line).
void printSystemInfo(const platform::SystemInfo& info);
// Banner: hyphen line, version line, system line, hyphen line.
void write_banner(const platform::SystemInfo& info);
// The three "Configs:" lines and the closing hyphen line.
void write_config_lines();

}  // namespace zelto::shell
