#pragma once
// The debug console's record of what its commands produced: a short text that each command adds
// to, written to the file "Debug_Logs.txt" beside the log at every prompt and then emptied.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto::shell {

inline constexpr const char* kMirrorFileName = "Debug_Logs.txt";
inline constexpr const char* kMirrorStartText = "Output Redirected to Debug file";
// The text lives in a 128-byte buffer with its terminator.
inline constexpr std::size_t kMirrorTextMax = 127;

// The mirror file for a LOCALAPPDATA value: in the folder of the log file.
std::string mirror_file_path(const std::string& local_app_data);

class ConsoleMirror {
 public:
  // `path` empty: there is no file, the text is only kept.
  explicit ConsoleMirror(std::string path);

  // Adds to the text; what does not fit is dropped.
  void append(std::string_view text);
  const std::string& text() const { return text_; }
  // Replaces the file with the text (readable by the user only) and empties the text.
  void write_out();

 private:
  std::string path_;
  std::string text_;
  bool failure_logged_ = false;
};

}  // namespace zelto::shell
