#pragma once
// System information for the start-up banner: the Linux release stands where the Windows name
// would, and the processor architecture keeps the Windows numbering.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

constexpr uint16_t kProcessorArchitectureIntel = 0;
constexpr uint16_t kProcessorArchitectureIa64 = 6;
constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint16_t kProcessorArchitectureArm64 = 12;
constexpr uint16_t kProcessorArchitectureUnknown = 0xFFFF;

struct SystemInfo {
  std::string os_release;  // e.g. "Debian GNU/Linux 12 (bookworm)"
  uint16_t processor_architecture = kProcessorArchitectureUnknown;
};

SystemInfo get_system_info();

// The pieces of get_system_info, open to tests: the Windows number of a uname machine name, and
// the PRETTY_NAME of os-release(5) content ("" when it has none).
uint16_t processor_architecture_of(std::string_view machine);
std::string os_release_pretty_name(std::string_view os_release_content);

}  // namespace platform
