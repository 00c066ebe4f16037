#pragma once
// The start-up banner, the Citrix library probe and the "Configs:" lines.
#include "common/program.h"
#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/sysinfo.h"
#include "shell/shell_namespace.h"
#include "shell/shell_program.h"

namespace zelto::shell {

// The Citrix library, looked for in the program's own folder.
inline constexpr const char* kWfapiLibraryName = "libWFAPI.so";

// Loads the Citrix library; returns it or nullptr. Always writes one ungated line saying which.
void* loadWfapi();
// The banner's system line (and, when `program` has the Citrix library, its version line from
// the library `shell` loaded).
void printSystemInfo(const platform::SystemInfo& info, const Program& program, const ShellProgram& shell);
// Banner: hyphen line, version line, system line, hyphen line.
void write_banner(const platform::SystemInfo& info, const Program& program, const ShellProgram& shell);
// The three "Configs:" lines of `config` and `pairing`'s pair mode, and the closing hyphen line.
void write_config_lines(const Settings& config, const PairingSession& pairing);

}  // namespace zelto::shell
