#pragma once
// Norvex's settings: the machine-wide values under HKLM "SOFTWARE\Corvala\Corvala Zelto Vevivuzir\".
// The shell's configuration reader fills one object at start-up, before any other thread runs, and
// installs it; from then on every module only reads it. Members keep the registry value names, so a
// setting is found by the name the installer writes.
#include <cstdint>
#include <string>

namespace zelto::common {

// The registry key of the settings, in the machine hive and in the user's.
inline constexpr const char* kConfigKey = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir\\";
inline constexpr const char* kConfigKeyNoSlash = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir";

// Every member starts at 0 or empty, as the program's values are before the configuration reader
// sets its defaults (ZeltoSetDefaultConfig).
struct Settings {
  // "Path": the install folder as read (see install_folder).
  std::string install_path;
  uint32_t ERR_MSGBOX_EN = 0;
  uint32_t WRN_MSGBOX_EN = 0;
  uint32_t NOTIFY_MSG_EN = 0;
  uint32_t SHOW_EXIT = 0;
  uint32_t NOTIFY_ICON_EN = 0;
  uint32_t IP_PAIRING_EN = 0;
  uint32_t LOG_FLUSH_LIMIT_IN_MB = 0;
  uint32_t PLAYBACK_MODE_EN = 0;
  uint32_t PASSCODE_CACHE_EN = 0;
  uint32_t VDI_SESSION_CONTROL_EN = 0;
  // LOG_LEVEL lives with the logger (common/log.h): it gates lines while the rest is read.
  // Settings that the program needs beyond the installer's list; same key, same rules.
  uint32_t USB_VENDOR_ID = 0;
  uint32_t OLD_FW_OUI = 0;
  std::string TLS_TEST_HOST;
  // The program that opens the phone's web page (absolute path; empty: the desktop's default).
  std::string URL_OPENER;
  // Non-zero: no desktop front end even where a display is, as the environment's ZELTO_UI=headless.
  uint32_t UI_HEADLESS = 0;
};

// The program's settings: the installed instance, or while none is installed one that stays at
// its initial values (as the program's were before its configuration was read).
const Settings& settings();
// Makes `s` the program's settings (nullptr: none). The program installs its own before it starts
// any other thread and keeps it alive until the process ends; a test installs a fresh one for its
// own run. `s` must outlive its installation.
void install_settings(const Settings* s);
// The instance installed now (nullptr: none), so that a scope can put it back.
const Settings* installed_settings();

// The folder of the programs installed beside Norvex, ending in '/': Path when it is absolute,
// otherwise below the executable's own folder (never the working folder), for `config`'s Path.
std::string install_folder(const Settings& config);

}  // namespace zelto::common
