#include "softdev/interrupt/uc_client_probe.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <optional>

#include "common/app_identity.h"
#include "common/log.h"
#include "common/settings.h"
#include "platform/os/fs.h"
#include "platform/os/paths.h"
#include "platform/os/spawn.h"
#include "platform/os/win_types.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace fs = platform::fs;
using platform::Dword;

namespace {

// The probe's path buffers; a path that does not fit is not used rather than cut short, since a
// shortened program path could name another program.
constexpr std::size_t kPathBufferBytes = 768;
// The read buffer: one byte is kept for the terminating zero.
constexpr std::size_t kReadBufferBytes = 1024;

constexpr const char* kSignedInAnswer = "1";
constexpr const char* kSignedOutAnswer = "3";
constexpr int kStarted = 1;
constexpr int kNotStarted = 0;

// The shared file's path as the last GetLyncClientStatus built it. The console thread's
// Check_SFB_Status reads it while a probe may be writing the same text.
class SharedFilePath {
 public:
  void set(const std::string& path) {
    std::lock_guard<std::mutex> guard(shared_file_path_lock_);
    path_ = path;
  }
  std::string get() {
    std::lock_guard<std::mutex> guard(shared_file_path_lock_);
    return path_;
  }

 private:
  std::mutex shared_file_path_lock_;
  std::string path_;
};

SharedFilePath shared_file_path;

// LOCALAPPDATA's length once every backslash is doubled, the form the probe's path is measured in.
std::size_t doubled_length(const std::string& text) {
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\'));
}

bool equals_ignoring_case(const char* text, const char* word) {
  for (; *text != '\0' && *word != '\0'; ++text, ++word) {
    if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*word)))
      return false;
  }
  return *text == '\0' && *word == '\0';
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string uc_probe_shared_file_path(const std::string& local_app_data) {
  if (doubled_length(local_app_data) > kLocalAppDataLimit) return {};
  std::string path = local_app_data + "/" + kLogFolder + "/" + kSharedFileName;
  if (path.size() >= kPathBufferBytes) return {};
  return path;
}

std::string presmon_program_path(const Settings& config) { return install_folder(config) + kPresmonProgramName; }

void uc_client_probe_forget_path() { shared_file_path.set({}); }

void GetLyncClientStatus(SoftDevice& sd) {
  const std::optional<std::string> local_app_data = platform::paths::local_app_data();
  if (!local_app_data) return;
  const std::string path = uc_probe_shared_file_path(*local_app_data);
  if (path.empty()) return;
  shared_file_path.set(path);
  // No file: the first probe of the run, or Presmon could not be started.
  if (!fs::readable(path)) return;

  const int fd = fs::open_existing(path);
  if (fd == fs::kNoFile) {
    LOG_ERR("Run_Command: got Error while opening the file = %d ,returning\n",
            static_cast<int>(platform::get_last_error()));
    fs::remove_file(path);
    return;
  }
  char text[kReadBufferBytes] = {};
  std::size_t got = 0;
  if (const Dword err = fs::read_once(fd, text, sizeof text - 1, got); err != platform::kErrorSuccess) {
    LOG_ERR("Run_Command: got Error while reading the file = %d,returning\n", static_cast<int>(err));
    fs::close_file(fd);
    fs::remove_file(path);
    return;
  }
  text[got] = '\0';
  if (got > 0) log_raw("%s\n", text);
  fs::close_file(fd);

  // Only the bare answer counts: a line end after it, or anything longer, leaves the state.
  if (equals_ignoring_case(text, kSignedOutAnswer)) {
    sd.sfb_client_state.store(SFB_STATE_SIGNED_OUT);
  } else if (equals_ignoring_case(text, kSignedInAnswer)) {
    sd.sfb_client_state.store(SFB_STATE_SIGNED_IN);
  }
  fs::remove_file(path);
  log_msg(ZELTO_DBG_WRN, "%s: %d HB Recovery mode is enabled and SFB client state = %d \n", "GetLyncClientStatus",
          __LINE__, static_cast<int>(sd.sfb_client_state.load()));
}

void Check_SFB_Status(const SoftDevice& sd, const Settings& config) {
  // A signed-out answer still waits for the supervision; no new run may replace it.
  if (sd.sfb_client_state.load() == SFB_STATE_SIGNED_OUT) return;
  const std::string program = presmon_program_path(config);
  const std::string path = shared_file_path.get();

  // The log folder may not be there yet (the log may be going to the console).
  if (!path.empty()) fs::create_directories(folder_of(path));
  // A file that is already there holds an answer not read yet; it stops this run, as does any
  // other failure to make the file.
  const int fd = fs::create_or_open(path);
  if (const Dword err = platform::get_last_error(); err != platform::kErrorSuccess) {
    LOG_ERR("Run_Command: got Error while creating the file = %d,returning\n", static_cast<int>(err));
    if (fd != fs::kNoFile) fs::close_file(fd);
    return;
  }

  // Presmon's answer goes to the file on both of its output streams; it gets no input and is not
  // waited for: the next GetLyncClientStatus reads what it wrote.
  platform::StdHandles std_handles;
  std_handles.output = fd;
  std_handles.error = fd;
  const Dword err = program.size() < kPathBufferBytes ? platform::spawn_detached(program, {}, std_handles)
                                                      : platform::kErrorInsufficientBuffer;
  LOG_ERR("Run_Command: Return value of Create Process = %d and GetlastError Output =%d\n",
          err == platform::kErrorSuccess ? kStarted : kNotStarted, static_cast<int>(err));
  fs::close_file(fd);
}

}  // namespace zelto::softdev
