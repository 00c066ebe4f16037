#include "shell/log_setup.h"

#include <algorithm>

#include "common/log.h"
#include "platform/os/env.h"
#include "platform/os/fs.h"
#include "shell/app_state.h"
#include "shell/config.h"
#include "shell/message_boxes.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

namespace fs = platform::fs;
using platform::Dword;

namespace {

constexpr int kExitFailure = 1;
constexpr unsigned kMegabyteShift = 20;

// Opens (creating when missing) the log file; when that fails, creates the folders and tries once
// more. Returns the descriptor or kNoFile.
int open_log_file(const std::string& local_app_data, const std::string& path) {
  int fd = fs::create_or_open(path);
  if (fd != fs::kNoFile) return fd;
  log_msg(ZELTO_DBG_WRN, "CreateFile failed with error %lu (%d)\n", static_cast<unsigned long>(platform::get_last_error()),
          __LINE__);
  Dword res = fs::create_directories(local_app_data + "/corvala");
  if (res != platform::kErrorSuccess && res != platform::kErrorAlreadyExists) {
    log_err("WinMain", __LINE__, "Failed to create directory in the specified path %lu (%d)\n",
            static_cast<unsigned long>(res), __LINE__);
    return fs::kNoFile;
  }
  res = fs::create_directories(local_app_data + "/" + kLogFolder);
  if (res != platform::kErrorSuccess && res != platform::kErrorAlreadyExists) return fs::kNoFile;
  fd = fs::create_or_open(path);
  if (fd == fs::kNoFile) {
    log_err("WinMain", __LINE__, "CreateFile failed with error %lu\n", static_cast<unsigned long>(platform::get_last_error()));
  }
  return fd;
}

// Moves the log to its ".bak" name and starts an empty one; false when the new file cannot be made.
bool rotate(const std::string& path) {
  const std::string backup = path + kLogBackupSuffix;
  if (fs::readable(backup) && fs::remove_file(backup) != platform::kErrorSuccess) {
    log_err("WinMain", __LINE__, "Failed to remove backup file\n");
  }
  if (fs::rename_file(path, backup) != platform::kErrorSuccess) {
    log_err("WinMain", __LINE__, "Failed to create a backup file\n");
  } else {
    log_msg(ZELTO_DBG_WRN, "created a backup file\n");
  }
  int fd = fs::create_or_open(path);
  if (fd == fs::kNoFile) {
    log_err("WinMain", __LINE__, "CreateFile failed with error %lu\n", static_cast<unsigned long>(platform::get_last_error()));
    return false;
  }
  fs::close_file(fd);
  return true;
}

}  // namespace

std::string log_file_path(const std::string& local_app_data) {
  return local_app_data + "/" + kLogFolder + "/" + kLogFileName;
}

std::optional<int> setup_log_stream(Settings& config) {
  if (shell_program().console_mode.load() != 0) {
    logger().log_file = fs::standard_output();
    return std::nullopt;
  }

  fs::detach_console();
  std::optional<std::string> local_app_data = platform::get_env("LOCALAPPDATA");
  // Without a place for the log there is nowhere to report anything.
  if (!local_app_data || local_app_data->size() > kLocalAppDataLimit) return kExitFailure;

  const std::string path = log_file_path(*local_app_data);
  int fd = open_log_file(*local_app_data, path);
  getConfigLogLimit(config);
  const uint64_t size = fs::file_size(fd);
  fs::close_file(fd);

  const uint32_t limit = config.LOG_FLUSH_LIMIT_IN_MB << kMegabyteShift;
  std::FILE* stream = nullptr;
  if (size < limit) {
    stream = fs::reopen_stdout(path, /*append=*/true);
  } else {
    if (!rotate(path)) return kExitFailure;
    stream = fs::reopen_stdout(path, /*append=*/false);
  }
  if (stream == nullptr) {
    show_error_box("Failed to create a log for Zelto APP \nCheck the privilages", platform::ui::Icon::Information);
    log_err("WinMain", __LINE__, "Failed to create a log for Zelto APP \nCheck the privilages\n");
    return kExitFailure;
  }
  logger().log_file = stream;
  return std::nullopt;
}

}  // namespace zelto::shell
