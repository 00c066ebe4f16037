#include "shell/log_setup.h"

#include <algorithm>

#include "common/app_identity.h"
#include "common/log.h"
#include "platform/os/fs.h"
#include "platform/os/paths.h"
#include "shell/config.h"
#include "shell/message_boxes.h"
#include "shell/shell_namespace.h"
#include "shell/startup_error.h"

namespace zelto::shell {

namespace fs = platform::fs;
using platform::Dword;

namespace {

constexpr int kExitFailure = 1;
constexpr unsigned kMegabyteShift = 20;

// Opens (creating when missing) the log file; when that fails, creates the folders and tries once
// more. Returns the descriptor, or kNoFile after the start-up error line naming what failed.
int open_log_file(const std::string& local_app_data, const std::string& path) {
  int fd = fs::create_or_open(path);
  if (fd != fs::kNoFile) return fd;
  log_msg(ZELTO_DBG_WRN, "CreateFile failed with error %lu (%d)\n",
          static_cast<unsigned long>(platform::get_last_error()), __LINE__);
  const std::string app_folder = local_app_data + "/corvala";
  Dword res = fs::create_directories(app_folder);
  if (res != platform::kErrorSuccess && res != platform::kErrorAlreadyExists) {
    log_err("WinMain", __LINE__, "Failed to create directory in the specified path %lu (%d)\n",
            static_cast<unsigned long>(res), __LINE__);
    report_startup_error("cannot make the log folder %s: %s", app_folder.c_str(), platform::error_message(res).c_str());
    return fs::kNoFile;
  }
  const std::string log_folder = local_app_data + "/" + kLogFolder;
  res = fs::create_directories(log_folder);
  if (res != platform::kErrorSuccess && res != platform::kErrorAlreadyExists) {
    report_startup_error("cannot make the log folder %s: %s", log_folder.c_str(), platform::error_message(res).c_str());
    return fs::kNoFile;
  }
  fd = fs::create_or_open(path);
  if (fd == fs::kNoFile) {
    const Dword err = platform::get_last_error();
    log_err("WinMain", __LINE__, "CreateFile failed with error %lu\n", static_cast<unsigned long>(err));
    report_startup_error("cannot open the log file %s: %s", path.c_str(), platform::error_message(err).c_str());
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
    const Dword err = platform::get_last_error();
    log_err("WinMain", __LINE__, "CreateFile failed with error %lu\n", static_cast<unsigned long>(err));
    report_startup_error("cannot start a new log file %s: %s", path.c_str(), platform::error_message(err).c_str());
    return false;
  }
  fs::close_file(fd);
  return true;
}

}  // namespace

std::string log_file_path(const std::string& local_app_data) {
  return local_app_data + "/" + kLogFolder + "/" + kLogFileName;
}

std::optional<int> setup_log_stream(Settings& config, bool console_mode) {
  if (console_mode) {
    logger().log_file = fs::standard_output();
    return std::nullopt;
  }

  fs::detach_console();
  // Without LOCALAPPDATA the XDG state folder serves; without either there is no place for the
  // log, and standard error is the only place left to say so.
  std::optional<std::string> local_app_data = platform::paths::local_app_data();
  if (!local_app_data) {
    report_startup_error("no folder for the log: LOCALAPPDATA, XDG_STATE_HOME and HOME are all unset");
    return kExitFailure;
  }
  if (local_app_data->size() > kLocalAppDataLimit) {
    report_startup_error("the log folder's base %s is longer than %zu characters", local_app_data->c_str(),
                         kLocalAppDataLimit);
    return kExitFailure;
  }

  const std::string path = log_file_path(*local_app_data);
  // Without a file the set-up goes on: the rotation below fails in its turn and ends the program.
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
    report_startup_error("cannot write the log file %s: %s", path.c_str(),
                         platform::error_message(platform::get_last_error()).c_str());
    show_error_box(config, "Failed to create a log for Zelto APP \nCheck the privilages",
                   platform::ui::Icon::Information);
    log_err("WinMain", __LINE__, "Failed to create a log for Zelto APP \nCheck the privilages\n");
    return kExitFailure;
  }
  logger().log_file = stream;
  return std::nullopt;
}

}  // namespace zelto::shell
