/*
 * Reads two kinds of phone message: web server settings and a QoS DSCP value. on_web_server_config
 * looks through the whole document for each closing tag in kWebSettings. It takes the single
 * character just before each tag as a digit and stores it in the matching atomic field of the
 * pairing session, then marks the settings as received. on_qos_dscp reads a bounded decimal value,
 * maps it to a traffic type, and applies that type through qos_marker, which
 * set_xml_dispatch_qos_marker can replace.
 */
#include <atomic>
#include <cctype>
#include <string_view>

#include "common/log.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/xml/document_lines.h"
#include "link/xml/xml_dispatch.h"
#include "link/xml/xml_element_handlers.h"
#include "link/xml/xml_element_values.h"
#include "media/playback/qos.h"

namespace zelto::link {

namespace {

// Bound (characters, terminating zero excluded) of the DSCP value copied out of a document.
constexpr std::size_t kQosValueMaxChars = 9;

// DSCP ranges of the traffic types (every other value is audio/video).
constexpr int kDscpBestEffort = 0;
// Both bounds are inclusive. For example, DSCP 5 is background and 46 is voice, while 9 to 40 and
// anything above 56 or below 0 fall through to audio/video.
constexpr int kDscpBackgroundMin = 1;
constexpr int kDscpBackgroundMax = 8;
constexpr int kDscpVoiceMin = 41;
constexpr int kDscpVoiceMax = 56;

// The qos_marker result that counts as success; any other value is logged as a failure.
constexpr int kQosMarked = 1;

constexpr std::string_view kQosEndLine = "</QoSDSCPValue>\n";

// The web server's settings, each one digit before its closing tag.
struct WebSetting {
  std::string_view closing;
  // A member pointer into PairingSession, so one loop can store every setting into its own atomic
  // field.
  std::atomic<int> PairingSession::*flag;
};
const WebSetting kWebSettings[] = {
    {"</httpd.enabled>", &PairingSession::httpd_enabled},
    {"</httpd.cfg.enabled>", &PairingSession::httpd_cfg_enabled},
    {"</httpd.cfg.secured>", &PairingSession::httpd_cfg_secured},
};

// Starts as media_socket_qos and goes back to it whenever a null marker is set.
QosMarker qos_marker = media_socket_qos;

}  // namespace

namespace xml_elements {

void on_web_server_config(const LinkContext& ctx, std::string_view document, std::string_view) {
  document_line(ZELTO_DBG_WRN, "Received WebServerConfig from IP-Phone\n");
  PairingSession& session = ctx.pairing;
  for (const WebSetting& setting : kWebSettings) {
    // Only the first occurrence of each tag is read. A missing tag leaves that setting as it was.
    const std::size_t at = document.find(setting.closing);
    if (at == std::string_view::npos) continue;
    // A tag at position 0 has no character before it, so it reads as '\0' and stores 0. For
    // example, "<httpd.enabled>1</httpd.enabled>" stores 1 and "...>yes</httpd.enabled>" stores 0.
    // Only one character is read, so "10" stores 0.
    const char digit = at > 0 ? document[at - 1] : '\0';
    (session.*setting.flag).store(std::isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : 0);
  }
  // Set even when none of the tags was found.
  session.web_config_received.store(1);
  document_line(ZELTO_DBG_WRN, "WebServer settings: %d %d %d \n", session.httpd_enabled.load(),
                session.httpd_cfg_enabled.load(), session.httpd_cfg_secured.load());
}

void on_qos_dscp(const LinkContext& ctx, std::string_view, std::string_view after) {
  std::string_view value;
  // When bounded_value reports failure, the handler returns without marking or logging anything.
  if (!bounded_value(after, kQosEndLine, kQosValueMaxChars, &value)) return;
  const int n = decimal_value(value);
  // The same bits as n, for the hex form in the log; for example, 46 prints as 0x2E.
  const unsigned hex = static_cast<unsigned>(n);
  if (qos_marker(ctx.streams, qos_traffic_type_for_dscp(n)) == kQosMarked) {
    document_line(ZELTO_DBG_WRN, "Set DSCP value to %d (0x%X) is succesfull\n", n, hex);
  } else {
    document_error(__LINE__, "Set DSCP value to %d (0x%X) is Failed\n", n, hex);
  }
}

}  // namespace xml_elements

int qos_traffic_type_for_dscp(int dscp) {
  if (dscp == kDscpBestEffort) return QOSTrafficTypeBestEffort;
  if (dscp >= kDscpBackgroundMin && dscp <= kDscpBackgroundMax) return QOSTrafficTypeBackground;
  if (dscp >= kDscpVoiceMin && dscp <= kDscpVoiceMax) return QOSTrafficTypeVoice;
  return QOSTrafficTypeAudioVideo;
}

void set_xml_dispatch_qos_marker(QosMarker marker) { qos_marker = marker != nullptr ? marker : media_socket_qos; }

}  // namespace zelto::link
