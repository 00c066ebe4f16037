/*
 * Keeps the console's record text and writes it to the mirror file. append adds text up to the
 * 127-character limit. write_out replaces the file with the text and then empties it.
 */
#include "shell/debug_console_mirror.h"

#include "common/app_identity.h"
#include "common/log.h"
#include "platform/os/private_file.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

std::string mirror_file_path(const std::string& local_app_data) {
  return local_app_data + "/" + kLogFolder + "/" + kMirrorFileName;
}

ConsoleMirror::ConsoleMirror(std::string path) : path_(std::move(path)) {}

void ConsoleMirror::append(std::string_view text) {
  // text_ never exceeds kMirrorTextMax, so room cannot underflow. For example, 120 characters held
  // leaves room for 7.
  const std::size_t room = kMirrorTextMax - text_.size();
  text_.append(text.substr(0, room));
}

void ConsoleMirror::write_out() {
  if (!path_.empty()) {
    const platform::Dword err = platform::replace_private_file(path_, text_);
    // The console goes on without its record; one line says why, not one per prompt.
    if (err != platform::kErrorSuccess && !failure_logged_) {
      log_err("soft_device_shell", __LINE__, "Cannot write %s: error %lu\n", kMirrorFileName,
              static_cast<unsigned long>(err));
      failure_logged_ = true;
    }
  }
  text_.clear();
}

}  // namespace zelto::shell
