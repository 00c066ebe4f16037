#pragma once
// System information for the start-up banner: the Linux release stands where the Windows name
// would, and the processor architecture keeps the Windows numbering.
#include <cstdint>
#include <string>

namespace platform {

constexpr uint16_t kProcessorArchitectureIntel = 0;
constexpr uint16_t kProcessorArchitectureIa64 = 6;
constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint16_t kProcessorArchitectureArm64 = 12;
constexpr uint16_t kProcessorArchitectureUnknown = 0xFFFF;

struct SystemInfo {
  std::string os_release;              // e.g. "Debian GNU/Linux 12 (bookworm)"
  uint16_t processor_architecture = kProcessorArchitectureUnknown;
};

SystemInfo get_system_info();

}  // namespace platform
