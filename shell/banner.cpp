/*
 * Writes the start-up banner and the settings summary to the log, and loads the WFAPI library from
 * the program's own folder. write_banner frames a version line and printSystemInfo's system line
 * between two hyphen rules. When the program marks the library present, printSystemInfo also looks
 * up WFQuerySessionInformationA in the module the shell loaded, and prints the version record it
 * returns. It reads the record's fields at fixed byte offsets and frees it through WFFreeMemory.
 * write_config_lines prints the settings and pair mode as three "Configs:" lines and a closing
 * rule.
 */
#include "shell/banner.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/app_identity.h"
#include "common/log.h"
#include "link/pairing/pair_mode.h"
#include "platform/os/library.h"
#include "platform/os/paths.h"
#include "platform/os/win_types.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

namespace {

// Each rule is printed as a space followed by this many hyphens.
constexpr std::size_t kBannerHyphens = 61;
constexpr std::size_t kConfigHyphens = 62;

// WFQuerySessionInformationA and the version record it returns for class 0 (laid out like the
// Windows version record: size, major, minor, build, platform, 128-character service-pack text).
using WfQuerySessionInformation = int (*)(void* server, uint32_t session_id, int info_class, char** buffer,
                                          uint32_t* bytes_returned);
using WfFreeMemory = void (*)(void*);
constexpr int kWfVersionClass = 0;
constexpr uint32_t kWfCurrentSession = 0xFFFFFFFFu;
// The smallest record whose fields are all read here: the text at offset 20 runs for 128 bytes,
// ending at 148, so the check against this size keeps every read inside the buffer.
constexpr std::size_t kVersionRecordSize = 148;
constexpr std::size_t kVersionMajorOffset = 4;
constexpr std::size_t kVersionMinorOffset = 8;
constexpr std::size_t kVersionBuildOffset = 12;
constexpr std::size_t kVersionCsdOffset = 20;
constexpr std::size_t kVersionCsdLength = 128;

// memcpy reads the field from a byte buffer with no alignment requirement, in the host's byte
// order.
uint32_t read_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Returns nullptr for any other code, and the caller then prints the number itself.
const char* architecture_text(uint16_t arch) {
  switch (arch) {
    case platform::kProcessorArchitectureIntel:
      return "32bit";
    case platform::kProcessorArchitectureIa64:
      return "IA64 64bit";
    case platform::kProcessorArchitectureAmd64:
      return "AMD64 64bit";
    default:
      return nullptr;
  }
}

// Prints exactly one line: the version line, or an error line with the last system error.
void print_citrix_version(void* wfapi_module) {
  auto query = reinterpret_cast<WfQuerySessionInformation>(
      platform::get_proc_address(wfapi_module, "WFQuerySessionInformationA"));
  if (query == nullptr) {
    log_raw("| ERR: GetProcAddress failed for WFQuerySessionInformation. Error %-5lu  |\n",
            static_cast<unsigned long>(platform::get_last_error()));
    return;
  }
  char* record = nullptr;
  uint32_t bytes = 0;
  // A null server with the current-session value asks about this session. A non-zero result means
  // success.
  int ok = query(nullptr, kWfCurrentSession, kWfVersionClass, &record, &bytes);
  if (ok != 0 && record != nullptr && bytes >= kVersionRecordSize) {
    // strnlen stops at 128 bytes, so text with no terminator still ends inside the record.
    std::string csd(record + kVersionCsdOffset, strnlen(record + kVersionCsdOffset, kVersionCsdLength));
    log_raw("| Citrix VDI Information:: Version: major %-2lu, minor %-2lu, build %-5lu, CSD: %s |\n",
            static_cast<unsigned long>(read_u32(record + kVersionMajorOffset)),
            static_cast<unsigned long>(read_u32(record + kVersionMinorOffset)),
            static_cast<unsigned long>(read_u32(record + kVersionBuildOffset)), csd.c_str());
  } else {
    // The byte count is printed too, which shows when the call succeeded but returned too short a
    // record.
    log_raw("| ERR: WFQuerySessionInformation failed (%lu). Error %-5lu      |\n", static_cast<unsigned long>(bytes),
            static_cast<unsigned long>(platform::get_last_error()));
  }
  // The record is freed whenever one was returned, even one too short to print. If WFFreeMemory
  // cannot be found, the record is not freed.
  if (record != nullptr) {
    if (auto free_memory = reinterpret_cast<WfFreeMemory>(platform::get_proc_address(wfapi_module, "WFFreeMemory"))) {
      free_memory(record);
    }
  }
}

}  // namespace

// The path is the executable's folder plus the library name, so no other search location is tried.
void* loadWfapi() {
  void* module = platform::load_library(platform::paths::executable_dir() + "/" + kWfapiLibraryName);
  if (module != nullptr) {
    log_msg_always("Found WFAPI on the system\n");
  } else {
    log_msg_always("Could not locate WFAPI on the system\n");
  }
  return module;
}

// Fixed-width fields keep the boxed line aligned. For example, an unknown architecture 12 prints
// "unknown (12)" padded by the "%-7s" after the number. Text longer than 255 bytes is cut by
// snprintf.
void printSystemInfo(const platform::SystemInfo& info, const Program& program, const ShellProgram& shell) {
  std::string line = "| OS Info: ";
  char piece[256];
  std::snprintf(piece, sizeof piece, "%-20s", info.os_release.c_str());
  line += piece;
  line += "System Info: ";
  if (const char* arch = architecture_text(info.processor_architecture)) {
    std::snprintf(piece, sizeof piece, "%-18s", arch);
  } else {
    std::snprintf(piece, sizeof piece, "%s (%2d%-7s", "unknown", static_cast<int>(info.processor_architecture), ")");
  }
  line += piece;
  line += "|\n";
  log_raw("%s", line.c_str());
  // The version is printed only when the program's flag says the library is present, and it uses
  // the module handle kept by the shell.
  if (program.wfapi_present.load() != 0) print_citrix_version(shell.wfapi_module);
}

void write_banner(const platform::SystemInfo& info, const Program& program, const ShellProgram& shell) {
  const std::string hyphens(kBannerHyphens, '-');
  log_raw(" %s\n", hyphens.c_str());
  // The version is right-aligned in 10 columns to fit the banner's box.
  log_raw("|                  Zelto APP Version %10s                |\n", kAppVersion);
  printSystemInfo(info, program, shell);
  log_raw(" %s\n", hyphens.c_str());
}

// The log level shown is the logger's current level, not a field of `config`.
void write_config_lines(const Settings& config, const PairingSession& pairing) {
  log_raw("Configs: Errors (%lu) Warnings (%lu) NI_Icons (%lu) NI_Msg (%lu)\n",
          static_cast<unsigned long>(config.ERR_MSGBOX_EN), static_cast<unsigned long>(config.WRN_MSGBOX_EN),
          static_cast<unsigned long>(config.NOTIFY_ICON_EN), static_cast<unsigned long>(config.NOTIFY_MSG_EN));
  log_raw("Configs: Playback (%lu) Log (%2lu) Limit (%lu) IPP (%lu) exit (%lu)\n",
          static_cast<unsigned long>(config.PLAYBACK_MODE_EN), static_cast<unsigned long>(logger().LOG_LEVEL.load()),
          static_cast<unsigned long>(config.LOG_FLUSH_LIMIT_IN_MB), static_cast<unsigned long>(config.IP_PAIRING_EN),
          static_cast<unsigned long>(config.SHOW_EXIT));
  log_raw("Configs: PairMode (%s) Passcode cache (%lu) vdiSessionControlEnabled (%lu)\n",
          pair_mode_text(pairing.pair_mode.load()), static_cast<unsigned long>(config.PASSCODE_CACHE_EN),
          static_cast<unsigned long>(config.VDI_SESSION_CONTROL_EN));
  log_raw("%s\n", std::string(kConfigHyphens, '-').c_str());
}

}  // namespace zelto::shell
