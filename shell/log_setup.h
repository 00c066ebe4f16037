#pragma once
// Where the log goes: the console in console mode, otherwise the log file under LOCALAPPDATA,
// rotated at start-up once it has reached LOG_FLUSH_LIMIT_IN_MB megabytes.
#include <optional>
#include <string>

#include "common/settings.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

inline constexpr const char* kLogFileName = "corvala_Zelto_log.txt";
inline constexpr const char* kLogBackupSuffix = ".bak";

// The log file's path for a LOCALAPPDATA value.
std::string log_file_path(const std::string& local_app_data);

// Sets up the logger's log_file: the console with `console_mode`, else the log file, reading
// LOG_FLUSH_LIMIT_IN_MB into `config` on the way. Returns the exit code when the program must end.
std::optional<int> setup_log_stream(Settings& config, bool console_mode);

}  // namespace zelto::shell
