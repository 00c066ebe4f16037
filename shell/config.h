#pragma once
// Norvex's settings: machine-wide values under HKLM "SOFTWARE\Corvala\Corvala Zelto Vevivuzir\"
// read once at start-up, and the per-user pair mode and cached pairing code under the same key in
// HKCU.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/deskphone_identity.h"

inline constexpr const char* kConfigKey = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir\\";
inline constexpr const char* kConfigKeyNoSlash = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir";

// Machine-wide settings (written on the main thread before any other thread starts).
extern std::string install_path;
// The folder of the programs installed beside Norvex, ending in '/': Path when it is absolute,
// otherwise below the executable's own folder (never the working folder).
std::string install_folder();
extern uint32_t ERR_MSGBOX_EN;
extern uint32_t WRN_MSGBOX_EN;
extern uint32_t NOTIFY_MSG_EN;
extern uint32_t SHOW_EXIT;
extern uint32_t NOTIFY_ICON_EN;
extern uint32_t IP_PAIRING_EN;
extern uint32_t LOG_FLUSH_LIMIT_IN_MB;
extern uint32_t PLAYBACK_MODE_EN;
extern uint32_t PASSCODE_CACHE_EN;
extern uint32_t VDI_SESSION_CONTROL_EN;
// LOG_LEVEL lives with the log line (common/log.h).
// Settings that the program needs beyond the installer's list; same key, same rules.
extern uint32_t USB_VENDOR_ID;
extern uint32_t OLD_FW_OUI;
extern std::string TLS_TEST_HOST;
// The program that opens the phone's web page (absolute path; empty: the desktop's default).
extern std::string URL_OPENER;

// Defaults.
inline constexpr uint32_t kDefaultLogLevel = 3;
inline constexpr uint32_t kDefaultLogFlushLimitMb = 20;
inline constexpr uint32_t kDefaultOldFwOui = 0xFFFFFFFFu;
inline constexpr const char* kDefaultTlsTestHost = "127.0.0.1";
// Path is read into a 265-character variable, at most 255 bytes of it from the registry.
inline constexpr uint32_t kInstallPathReadLimit = 255;

enum PAIR_MODE : int { PAIR_MODE_INVALID = 0, PAIR_MODE_AUTO = 1, PAIR_MODE_MANUAL = 2 };
// 1 before the configuration is read.
extern std::atomic<int> pair_mode;
// "Auto", "Manual" or "Invalid".
const char* pair_mode_text(int mode);

// The cached pairing code: at most 8 characters (9 bytes with the terminating zero); empty means
// none. Shared between the dialogs and the session thread, so it is copied under a lock.
inline constexpr std::size_t kPairCodeBytes = 9;
std::string get_pair_code();
void set_pair_code(std::string_view code);

void ZeltoSetDefaultConfig();
void getConfigLogLimit();
void ZeltoReadConfig();
int getConfigPairMode();
void setConfigPairMode();
void setConfigPairCode(const char* code);
int clearConfigPairCode();
