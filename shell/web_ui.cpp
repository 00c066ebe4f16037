/*
 * Opens the phone's web page for the menu command. The phone's flags in the pairing session are
 * checked first, then its address is validated and formatted into a URL that goes to the opener
 * program as a detached process. Each refusal shows or logs its reason and returns without
 * launching anything.
 */
#include "shell/web_ui.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "platform/os/spawn.h"
#include "shell/message_boxes.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

namespace {

constexpr int kIpv4Parts = 4;
constexpr int kIpv4PartMax = 255;
constexpr int kIpv4PartDigits = 3;

}  // namespace

bool is_dotted_ipv4(const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int part = 0; part < kIpv4Parts; ++part) {
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (++digits > kIpv4PartDigits) return false;
      ++p;
    }
    if (digits == 0 || value > kIpv4PartMax) return false;
    if (part < kIpv4Parts - 1) {
      if (*p != '.') return false;
      ++p;
    }
  }
  return *p == '\0';
}

void launch_phone_web_ui(const PairingSession& pairing, const Settings& config) {
  if (pairing.httpd_enabled.load() == 0) {
    show_warning_box(config, "Can't launch Phone Web UI.\nWeb Server is disabled on Phone.");
    log_msg(ZELTO_DBG_WRN, "Can't launch Phone Web UI. Web Server is disabled on Phone.\n");
    return;
  }
  if (pairing.httpd_cfg_enabled.load() == 0) {
    show_warning_box(config, "Can't launch Phone Web UI.\nWeb Server Configuration Mode is disabled on Phone.");
    log_msg(ZELTO_DBG_WRN, "Can't launch Phone Web UI. Web Server Configuration Mode is disabled on Phone.\n");
    return;
  }
  const std::string address = pairing.phone_ip_text();
  // The address comes from the network: only a plain dotted address ever reaches the opener.
  if (!is_dotted_ipv4(address.c_str())) {
    log_err("WndProc", __LINE__, "Phone address is not a dotted IPv4 address\n");
    return;
  }
  char url[kWebUiUrlBytes];
  const bool secured = pairing.httpd_cfg_secured.load() != 0;
  std::snprintf(url, sizeof url, secured ? "https://%s" : "http://%s", address.c_str());
  const std::string opener = config.URL_OPENER.empty() ? kDefaultUrlOpener : config.URL_OPENER;
  if (platform::Dword err = platform::spawn_detached(opener, {url}); err != 0) {
    log_err("WndProc", __LINE__, "Failed to launch Phone Web UI (%lu)\n", static_cast<unsigned long>(err));
    return;
  }
  log_msg(ZELTO_DBG_INFO, "Launching Phone Web UI %s\n", url);
}

}  // namespace zelto::shell
