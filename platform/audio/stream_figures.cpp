/*
 * Builds one JSON line of a closed stream's counters and appends it to the file named by an
 * environment variable through append_trace_line, which other trace writers share.
 */
#include "platform/audio/stream_figures.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::audio {

namespace {

constexpr const char* kTraceVariable = "ZELTO_AUDIO_TRACE";
constexpr mode_t kTraceFileMode = 0600;

// Endpoint ids are the server's names: only quote and backslash need escaping.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // Characters below space are dropped, not escaped, so the line holds no raw control character
    // or newline.
    if (static_cast<unsigned char>(c) >= ' ') out += c;
  }
  return out + "\"";
}

}  // namespace

void append_trace_line(const char* variable, const std::string& line) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return;
  // errno is restored, so callers see no trace of the write.
  const int saved_errno = errno;
  // The file is created readable and writable by its owner only if missing, and it is opened and
  // closed for each line.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTraceFileMode);
  if (fd >= 0) {
    // One write: with O_APPEND the line lands whole beside other streams' lines.
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    close(fd);
  }
  errno = saved_errno;
}

void write_stream_figures(const StreamFigures& f) {
  // Only the variable's presence is checked here; an empty value is turned away inside
  // append_trace_line after the line is built.
  if (std::getenv(kTraceVariable) == nullptr) return;
  const std::string line =
      std::string("{\"event\":\"audio_stream_closed\",\"flow\":\"") + f.flow + "\",\"endpoint\":" + quoted(f.endpoint) +
      ",\"rate\":" + std::to_string(f.rate) + ",\"period_frames\":" + std::to_string(f.period_frames) +
      ",\"running_usec\":" + std::to_string(f.running_usec) + ",\"events\":" + std::to_string(f.events) +
      ",\"periods_moved\":" + std::to_string(f.periods_moved) + ",\"underflows\":" + std::to_string(f.underflows) +
      "}\n";
  append_trace_line(kTraceVariable, line);
}

}  // namespace platform::audio
