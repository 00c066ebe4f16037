/*
 * Reads the shell's settings from the registry into a Settings and a PairingSession, and writes
 * the pair mode and cached pair code back for the current user. Machine-wide values come from the
 * local-machine hive under kConfigKey, while PairMode and Paircode live under the current user.
 * ZeltoSetDefaultConfig fills every default. ZeltoReadConfig then overwrites only what it reads
 * successfully, except Path and the pair code, which are cleared on failure. The pair mode decides
 * whether a cached code is loaded or erased, and erasing also writes an empty Paircode to the
 * registry.
 */
#include "shell/config.h"

#include <cstring>

#include "common/deskphone_identity.h"
#include "common/log.h"
#include "link/pairing/pair_mode.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/registry.h"
#include "platform/os/win_types.h"
#include "shell/config_problems.h"
#include "shell/shell_namespace.h"

using platform::Dword;
using platform::Hive;

namespace zelto::shell {

namespace {

// PairMode is read into a 9-byte buffer.
constexpr Dword kPairModeBytes = 9;

// `out` is written only when the read succeeds. The return is the registry status, 0 meaning
// success.
long read_dword(const char* name, uint32_t* out) {
  uint32_t value = 0;
  Dword size = sizeof value;
  long res =
      platform::reg_get_value(Hive::LocalMachine, kConfigKey, name, platform::kRrfRtDword, nullptr, &value, &size);
  if (res == 0) *out = value;
  return res;
}

// `size` holds the buffer's bytes on entry and the bytes read on return.
long read_string(Hive hive, const char* name, Dword flags, char* buf, Dword* size) {
  return platform::reg_get_value(hive, kConfigKey, name, flags, nullptr, buf, size);
}

// One DWORD setting of the plain kind: an error line naming it, or a level-4 line with its value.
void read_plain_dword(const char* name, uint32_t* setting) {
  // On failure the setting keeps its previous value.
  long res = read_dword(name, setting);
  if (res != 0) {
    log_err("ZeltoReadConfig", __LINE__, "Error using RegGetValue function for %s: GetLastError = %lu\n", name,
            static_cast<unsigned long>(platform::get_last_error()));
    return;
  }
  log_msg(ZELTO_DBG_DBG, "Read from Registry: %s = %lu\n", name, static_cast<unsigned long>(*setting));
}

// Settings beyond the installer's list are optional: absence is normal and keeps the default.
void read_optional_dword(const char* name, uint32_t* setting) {
  // A missing value (kErrorFileNotFound) keeps the default without logging. Any other error is
  // logged with its status.
  long res = read_dword(name, setting);
  if (res == 0) {
    log_msg(ZELTO_DBG_DBG, "Read from Registry: %s = %lu\n", name, static_cast<unsigned long>(*setting));
  } else if (res != platform::kErrorFileNotFound) {
    log_err("ZeltoReadConfig", __LINE__, "Error using RegGetValue function for %s: GetLastError = %lu res=%ld\n", name,
            static_cast<unsigned long>(platform::get_last_error()), res);
  }
}

void read_optional_string(const char* name, std::string* setting) {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte always ends the string.
  Dword size = sizeof buf - 1;
  long res = read_string(Hive::LocalMachine, name, platform::kRrfRtRegSz, buf, &size);
  if (res == 0) {
    *setting = buf;
    log_msg(ZELTO_DBG_DBG, "Read from Registry: %s = %s\n", name, buf);
  } else if (res != platform::kErrorFileNotFound) {
    log_err("ZeltoReadConfig", __LINE__, "Error using RegGetValue function for %s: GetLastError = %lu res=%ld\n", name,
            static_cast<unsigned long>(platform::get_last_error()), res);
  }
}

// A per-user text value; false (after the error line of `function`) when it cannot be read.
bool read_user_text(const char* function, const char* name, char* buf, Dword bytes) {
  Dword size = bytes;
  long res = read_string(Hive::CurrentUser, name, platform::kRrfRtRegSz, buf, &size);
  if (res != 0) {
    log_err(function, __LINE__, "Error using RegGetValue function for %s: val_size = %lu res=%ld\n", name,
            static_cast<unsigned long>(size), res);
    return false;
  }
  // Forces a terminator in the last byte. For example, the 9-byte PairMode buffer holds at most 8
  // characters.
  buf[bytes - 1] = '\0';
  return true;
}

// A DWORD setting whose lines name it by `label` and report the size the read gave.
void read_sized_dword(const char* name, const char* label, uint32_t* setting) {
  // On failure the setting keeps its value. A successful read is logged only at the full level.
  uint32_t value = 0;
  Dword size = sizeof value;
  long res =
      platform::reg_get_value(Hive::LocalMachine, kConfigKey, name, platform::kRrfRtDword, nullptr, &value, &size);
  if (res != 0) {
    log_err("ZeltoReadConfig", __LINE__, "Error using RegGetValue function for %s: val_size = %lu res=%ld\n", label,
            static_cast<unsigned long>(size), res);
    return;
  }
  *setting = value;
  log_msg(ZELTO_DBG_FULL, "Read from Registry: %s = %lu\n", label, static_cast<unsigned long>(value));
}

// A failed read clears the in-memory code but writes nothing to the registry.
void read_cached_pair_code(PairingSession& pairing) {
  char buf[kPairCodeBytes] = {};
  if (!read_user_text("ZeltoReadConfig", "Paircode", buf, sizeof buf)) {
    pairing.set_pair_code("");
    return;
  }
  pairing.set_pair_code(buf);
  log_msg(ZELTO_DBG_FULL, "Read from Registry: cached Paircode\n");
}

}  // namespace

// Also resets the logger's level. UI_HEADLESS is not set here, so it keeps whatever value it had.
void ZeltoSetDefaultConfig(Settings& config) {
  config.install_path.clear();
  config.ERR_MSGBOX_EN = 1;
  config.WRN_MSGBOX_EN = 1;
  config.NOTIFY_MSG_EN = 1;
  config.SHOW_EXIT = 1;
  config.NOTIFY_ICON_EN = 1;
  config.IP_PAIRING_EN = 0;
  config.LOG_FLUSH_LIMIT_IN_MB = kDefaultLogFlushLimitMb;
  logger().LOG_LEVEL.store(kDefaultLogLevel);
  config.PLAYBACK_MODE_EN = 1;
  config.PASSCODE_CACHE_EN = 1;
  config.VDI_SESSION_CONTROL_EN = 0;
  config.USB_VENDOR_ID = kDefaultUsbVendorId;
  config.OLD_FW_OUI = kDefaultOldFwOui;
  config.TLS_TEST_HOST = kDefaultTlsTestHost;
  config.URL_OPENER.clear();
}

// On failure the limit keeps its previous value.
void getConfigLogLimit(Settings& config) {
  long res = read_dword("LOG_FLUSH_LIMIT_IN_MB", &config.LOG_FLUSH_LIMIT_IN_MB);
  if (res != 0) {
    log_err("getConfigLogLimit", __LINE__,
            "Error using RegGetValue function for LOG_FLUSH_LIMIT_IN_MB: GetLastError = %lu\n",
            static_cast<unsigned long>(platform::get_last_error()));
    return;
  }
  log_msg(ZELTO_DBG_DBG, "Read from Registry: LOG_FLUSH_LIMIT = %lu\n",
          static_cast<unsigned long>(config.LOG_FLUSH_LIMIT_IN_MB));
}

// Values are read in this order, and LOG_LEVEL comes after NOTIFY_ICON_EN, so the lines before it
// are gated by the level in force on entry.
void ZeltoReadConfig(Settings& config, PairingSession& pairing) {
  report_config_file_problems();
  // Path: any type, its bytes copied unchanged, at most 255 of them.
  {
    char buf[kInstallPathReadLimit + 1] = {};
    // Up to kInstallPathReadLimit bytes are read into a buffer one byte larger, and strnlen is
    // bounded by the buffer, so a value with no terminator is still cut inside it.
    Dword size = kInstallPathReadLimit;
    long res =
        platform::reg_get_value(Hive::LocalMachine, kConfigKey, "Path", platform::kRrfRtAny, nullptr, buf, &size);
    if (res != 0) {
      log_err("ZeltoReadConfig", __LINE__, "Error using RegGetValue function for Path: GetLastError = %lu res=%ld\n",
              static_cast<unsigned long>(platform::get_last_error()), res);
      // A failed read leaves no install path, not a stale one.
      config.install_path.clear();
    } else {
      config.install_path.assign(buf, strnlen(buf, sizeof buf));
      log_msg(ZELTO_DBG_DBG, "Read from Registry: Path = %s\n", config.install_path.c_str());
    }
  }

  {
    long res = read_dword("ERR_MSGBOX_EN", &config.ERR_MSGBOX_EN);
    if (res != 0) {
      log_err("ZeltoReadConfig", __LINE__,
              "Error using RegGetValue function for ERR_MSGBOX_EN: GetLastError = %lu res=%ld\n",
              static_cast<unsigned long>(platform::get_last_error()), res);
    } else {
      log_msg(ZELTO_DBG_DBG, "Read from Registry: ERR_MSGBOX_EN = %lu\n",
              static_cast<unsigned long>(config.ERR_MSGBOX_EN));
    }
  }

  read_plain_dword("WRN_MSGBOX_EN", &config.WRN_MSGBOX_EN);
  read_plain_dword("NOTIFY_MSG_EN", &config.NOTIFY_MSG_EN);
  read_plain_dword("SHOW_EXIT", &config.SHOW_EXIT);
  read_plain_dword("NOTIFY_ICON_EN", &config.NOTIFY_ICON_EN);
  {
    // The value just read gates its own line and every later one.
    uint32_t level = logger().LOG_LEVEL.load();
    // `level` changes only on success, and the logger is updated only then.
    long res = read_dword("LOG_LEVEL", &level);
    if (res != 0) {
      log_err("ZeltoReadConfig", __LINE__, "Error using RegGetValue function for %s: GetLastError = %lu\n", "LOG_LEVEL",
              static_cast<unsigned long>(platform::get_last_error()));
    } else {
      logger().LOG_LEVEL.store(level);
      log_msg(ZELTO_DBG_DBG, "Read from Registry: %s = %lu\n", "LOG_LEVEL", static_cast<unsigned long>(level));
    }
  }
  read_plain_dword("PLAYBACK_MODE_EN", &config.PLAYBACK_MODE_EN);
  read_plain_dword("IP_PAIRING_EN", &config.IP_PAIRING_EN);

  read_sized_dword("PASSCODE_CACHE_EN", "Paircode cache", &config.PASSCODE_CACHE_EN);

  // IP pairing forces manual mode, and the cached code is erased in memory and in the registry
  // whatever the stored mode or cache setting.
  if (config.IP_PAIRING_EN != 0) {
    pairing.pair_mode.store(PAIR_MODE_MANUAL);
    clearConfigPairCode(pairing);
  } else {
    // An unreadable or unknown PairMode gives PAIR_MODE_INVALID. That is not AUTO, so with caching
    // on a cached code is still read.
    pairing.pair_mode.store(getConfigPairMode());
    // Automatic pairing never uses a cached code; manual pairing only when caching is on.
    if (pairing.pair_mode.load() == PAIR_MODE_AUTO || config.PASSCODE_CACHE_EN == 0) {
      clearConfigPairCode(pairing);
    } else {
      read_cached_pair_code(pairing);
    }
  }

  // Read after the pairing decision, so it has no effect on it.
  read_sized_dword("VDI_SESSION_CONTROL_EN", "VDI Session Control", &config.VDI_SESSION_CONTROL_EN);

  // These values are optional: a missing one keeps the default set by ZeltoSetDefaultConfig.
  read_optional_dword("USB_VENDOR_ID", &config.USB_VENDOR_ID);
  read_optional_dword("OLD_FW_OUI", &config.OLD_FW_OUI);
  read_optional_string("TLS_TEST_HOST", &config.TLS_TEST_HOST);
  read_optional_string("URL_OPENER", &config.URL_OPENER);
  read_optional_dword("UI_HEADLESS", &config.UI_HEADLESS);
}

// Matching is an exact, case-sensitive comparison with the pair-mode texts. Any other text, or a
// failed read, gives PAIR_MODE_INVALID.
int getConfigPairMode() {
  char buf[kPairModeBytes] = {};
  if (!read_user_text("getConfigPairMode", "PairMode", buf, sizeof buf)) return PAIR_MODE_INVALID;
  if (std::strcmp(buf, pair_mode_text(PAIR_MODE_AUTO)) == 0) return PAIR_MODE_AUTO;
  if (std::strcmp(buf, pair_mode_text(PAIR_MODE_MANUAL)) == 0) return PAIR_MODE_MANUAL;
  return PAIR_MODE_INVALID;
}

namespace {

// Opens the existing per-user key and writes one string value; logs under the caller's name.
long write_user_string(const char* function, const char* value_name, const char* text) {
  // Fails, and logs under the caller's name, if the per-user key does not already exist. The open
  // is only a check, since the write names the key again.
  long res = platform::reg_open_key(Hive::CurrentUser, kConfigKeyNoSlash);
  if (res != 0) {
    log_err(function, __LINE__, "Error using RegOpenKeyEx function for hKey: GetLastError = %lu res=%ld\n",
            static_cast<unsigned long>(platform::get_last_error()), res);
    return res;
  }
  // The byte count includes the terminator, so the empty string writes 1 byte.
  res = platform::reg_set_value(Hive::CurrentUser, kConfigKeyNoSlash, value_name, platform::kRegSz, text,
                                static_cast<Dword>(std::strlen(text) + 1));
  if (res != 0) {
    log_err(function, __LINE__, "Error using RegSetValue function for %s: GetLastError = %lu res=%ld\n", value_name,
            static_cast<unsigned long>(platform::get_last_error()), res);
  }
  return res;
}

}  // namespace

void setConfigPairMode(const PairingSession& pairing) {
  write_user_string("setConfigPairMode", "PairMode", pair_mode_text(pairing.pair_mode.load()));
}

void setConfigPairCode(const char* code) { write_user_string("setConfigPairCode", "Paircode", code); }

// The in-memory code is cleared even when the registry write fails. The return is -1 in that case,
// otherwise 0.
int clearConfigPairCode(PairingSession& pairing) {
  pairing.set_pair_code("");
  long res = write_user_string("clearConfigPairCode", "Paircode", "");
  if (res != 0) return -1;
  log_msg(ZELTO_DBG_FULL, "Invalidated Paircode\n");
  return 0;
}

}  // namespace zelto::shell
