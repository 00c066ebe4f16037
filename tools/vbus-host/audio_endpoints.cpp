/*
 * Keeps the machine's audio endpoint list file in step with the emulated device. It reads the file
 * into records, and rewrites it by replacing the lines of the given endpoints, appending those not
 * found and copying every other line unchanged. The new content is swapped in by renaming a
 * temporary file over the list.
 */
#include "audio_endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vbus {

namespace {

constexpr const char* kListFile = "/run/corvala/audio-endpoints";
constexpr const char* kPresent = "present";
constexpr const char* kNotPresent = "notpresent";
constexpr char kSeparator = '\t';
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string line_of(const AudioEndpoint& e) {
  return e.flow + kSeparator + e.name + kSeparator + (e.present ? kPresent : kNotPresent);
}

// Lines with fewer than two tabs are rejected, and callers skip them. Any state other than exactly
// "present", including one with further tabs, reads as not present.
bool parse_line(const std::string& line, AudioEndpoint& e) {
  const auto first = line.find(kSeparator);
  const auto second = first == std::string::npos ? first : line.find(kSeparator, first + 1);
  if (second == std::string::npos) return false;
  e.flow = line.substr(0, first);
  e.name = line.substr(first + 1, second - first - 1);
  e.present = line.substr(second + 1) == kPresent;
  return true;
}

// Creates each directory prefix of `path`, skipping a leading slash and stopping before the last
// component. A directory that already exists is not an error.
bool make_parent_dirs(const std::string& path, std::string& error) {
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
      error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

// Trailing slashes are dropped so that "" and "/" both give the absolute list path, and "/tmp/m/"
// gives "/tmp/m" followed by it.
std::string endpoint_list_path(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + kListFile;
}

std::vector<AudioEndpoint> device_endpoints(bool present) {
  return {{"render", kSpeakerEndpointName, present}, {"capture", kMicrophoneEndpointName, present}};
}

std::vector<AudioEndpoint> read_endpoint_list(const std::string& path) {
  std::vector<AudioEndpoint> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    AudioEndpoint e;
    if (parse_line(line, e)) out.push_back(e);
  }
  return out;
}

bool update_endpoint_list(const std::string& path, const std::vector<AudioEndpoint>& endpoints, std::string& error) {
  if (!make_parent_dirs(path, error)) return false;
  std::vector<std::string> lines;
  std::vector<bool> placed(endpoints.size(), false);
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      AudioEndpoint e;
      if (parse_line(line, e)) {
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
          // `placed` lets each endpoint replace only its first matching line. Later duplicates
          // stay as they were, and lines that do not parse are copied verbatim.
          if (!placed[i] && endpoints[i].flow == e.flow && endpoints[i].name == e.name) {
            line = line_of(endpoints[i]);
            placed[i] = true;
          }
        }
      }
      lines.push_back(line);
    }
  }
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (!placed[i]) lines.push_back(line_of(endpoints[i]));
  }
  std::string content;
  for (const auto& l : lines) content += l + "\n";

  // The process id in the temporary name keeps two writers from sharing one temporary file. On any
  // failure that file is removed and the old list stays in place.
  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace vbus
