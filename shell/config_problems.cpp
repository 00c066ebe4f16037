/*
 * Checks, before the configuration is read, the settings the reader takes, and logs each problem
 * it finds. kSettings names every value by hive, name and expected type, a DWORD or a string.
 * platform::settings_problems takes that table and the configuration key and returns one text per
 * problem. report_config_file_problems writes each text as an error line.
 */
#include "shell/config_problems.h"

#include <string>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "platform/os/registry.h"

namespace zelto::shell {

namespace {

using platform::Hive;

// Every value the configuration reader takes, with the type it takes it as.
constexpr platform::ReadValue kSettings[] = {
    {Hive::LocalMachine, "LOG_FLUSH_LIMIT_IN_MB", platform::kRrfRtDword},
    {Hive::LocalMachine, "ERR_MSGBOX_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "WRN_MSGBOX_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "NOTIFY_MSG_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "SHOW_EXIT", platform::kRrfRtDword},
    {Hive::LocalMachine, "NOTIFY_ICON_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "LOG_LEVEL", platform::kRrfRtDword},
    {Hive::LocalMachine, "PLAYBACK_MODE_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "IP_PAIRING_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "PASSCODE_CACHE_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "VDI_SESSION_CONTROL_EN", platform::kRrfRtDword},
    {Hive::LocalMachine, "USB_VENDOR_ID", platform::kRrfRtDword},
    {Hive::LocalMachine, "OLD_FW_OUI", platform::kRrfRtDword},
    {Hive::LocalMachine, "UI_HEADLESS", platform::kRrfRtDword},
    {Hive::LocalMachine, "TLS_TEST_HOST", platform::kRrfRtRegSz},
    {Hive::LocalMachine, "URL_OPENER", platform::kRrfRtRegSz},
    {Hive::CurrentUser, "PairMode", platform::kRrfRtRegSz},
    {Hive::CurrentUser, "Paircode", platform::kRrfRtRegSz},
};

}  // namespace

// The lines are logged under "ZeltoReadConfig" so they sit beside the reader's own. An empty list
// of problems logs nothing, and no setting is changed here.
void report_config_file_problems() {
  for (const std::string& problem : platform::settings_problems(kConfigKeyNoSlash, kSettings)) {
    log_err("ZeltoReadConfig", __LINE__, "%s\n", problem.c_str());
  }
}

}  // namespace zelto::shell
