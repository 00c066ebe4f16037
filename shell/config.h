#pragma once
// The configuration reader: fills the program's settings (common/settings.h) from the machine-wide
// values under HKLM "SOFTWARE\Corvala\Corvala Zelto Vevivuzir\" once at start-up, and reads and
// writes the per-user pair mode and cached pairing code under the same key in HKCU.
#include <cstdint>

#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

// Defaults.
inline constexpr uint32_t kDefaultLogLevel = 3;
inline constexpr uint32_t kDefaultLogFlushLimitMb = 20;
inline constexpr uint32_t kDefaultOldFwOui = 0xFFFFFFFFu;
inline constexpr const char* kDefaultTlsTestHost = "127.0.0.1";
// Path is read into a 265-character variable, at most 255 bytes of it from the registry.
inline constexpr uint32_t kInstallPathReadLimit = 255;

// The defaults into `config` (and LOG_LEVEL's).
void ZeltoSetDefaultConfig(Settings& config);
void getConfigLogLimit(Settings& config);
// The machine-wide values into `config`; `pairing`'s pair mode and the cached pairing code as they
// follow from them and from the per-user values.
void ZeltoReadConfig(Settings& config, PairingSession& pairing);
int getConfigPairMode();
// Stores `pairing`'s pair mode as the user's.
void setConfigPairMode(const PairingSession& pairing);
void setConfigPairCode(const char* code);
// Empties `pairing`'s code and the user's stored one.
int clearConfigPairCode(PairingSession& pairing);

}  // namespace zelto::shell
