#include "platform/os/sysinfo.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

namespace platform {

namespace {

struct MachineArchitecture {
  std::string_view machine;
  uint16_t architecture;
};

constexpr MachineArchitecture kArchitectures[] = {
    {"x86_64", kProcessorArchitectureAmd64},  {"i386", kProcessorArchitectureIntel},
    {"i486", kProcessorArchitectureIntel},    {"i586", kProcessorArchitectureIntel},
    {"i686", kProcessorArchitectureIntel},    {"ia64", kProcessorArchitectureIa64},
    {"aarch64", kProcessorArchitectureArm64},
};

// os-release(5): the first file that exists is the one that counts.
constexpr const char* kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};

constexpr std::string_view kPrettyNameKey = "PRETTY_NAME=";

// A shell-style value: unquoted, '…' taken literally, or "…" with backslash escapes.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return std::string(value.substr(1, value.size() - 2));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

uint16_t processor_architecture_of(std::string_view machine) {
  for (const auto& entry : kArchitectures)
    if (entry.machine == machine) return entry.architecture;
  return kProcessorArchitectureUnknown;
}

std::string os_release_pretty_name(std::string_view content) {
  std::string result;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kPrettyNameKey.size()) == kPrettyNameKey)
      result = unquote(line.substr(kPrettyNameKey.size()));  // the last assignment wins, as in sh
  }
  return result;
}

// The banner describes the machine the program really runs on, so the files are read from the
// real root, not from below ZELTO_ROOT.
SystemInfo get_system_info() {
  SystemInfo info;
  for (const char* file : kOsReleaseFiles) {
    std::ifstream in(file);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    info.os_release = os_release_pretty_name(content.str());
    break;
  }
  utsname names{};
  if (uname(&names) == 0) {
    if (info.os_release.empty()) info.os_release = std::string(names.sysname) + " " + names.release;
    info.processor_architecture = processor_architecture_of(names.machine);
  }
  return info;
}

}  // namespace platform
