#include "link/xml/xml_dispatch.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "common/base64.h"
#include "common/log.h"
#include "common/shared_lists.h"
#include "common/shell_events.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "link/xml/document_splitter.h"
#include "common/log_throttle.h"
#include "link/pairing/session_state.h"
#include "link/pairing/web_flags.h"
#include "link/xml/xml_dispatch_srtp.h"
#include "link/xml/xml_requests.h"
#include "media/playback/qos.h"
#include "softdev/audio/audio_flags.h"
#include "softdev/hid/hid_queue.h"


namespace {

// Bounds (characters, terminating zero excluded) of the values copied out of a document.
constexpr std::size_t kGruuMaxChars = kGruuBytes - 1;
constexpr std::size_t kDtmfMaxChars = 19;
constexpr std::size_t kSignInStateMaxChars = 19;
constexpr std::size_t kQosValueMaxChars = 9;

// Keypad digits the UC client knows: 0-9, '*' (10) and '#' (11); its codes count from 1.
constexpr int kDtmfMin = 0;
constexpr int kDtmfMax = 11;
constexpr uint16_t kKeypadCodeOffset = 1;

// Sign-in states of the phone that close the UC client's sign-in window.
constexpr int kSignInStateSignedIn = 1;
constexpr int kSignInStateSigningIn = 2;

// DSCP ranges of the traffic types (every other value is audio/video).
constexpr int kDscpBestEffort = 0;
constexpr int kDscpBackgroundMin = 1;
constexpr int kDscpBackgroundMax = 8;
constexpr int kDscpVoiceMin = 41;
constexpr int kDscpVoiceMax = 56;

constexpr int kGruuCountdownAfterSignIn = 4;
constexpr int kGruuCountdownAfterPaired = 1;
constexpr int kResponseFailed = -1;
constexpr int kQosMarked = 1;

constexpr char kLineFeed = '\n';

// Texts the element values are compared with.
constexpr std::string_view kSignInEnd = "</SignIn>";
constexpr std::string_view kSignInSuccess = "Success";
constexpr std::string_view kSignInFailed = "Failed";
constexpr std::string_view kGruuEnd = "</Gruu>";
constexpr std::string_view kDtmfEndLine = "</Dtmf>\n";
constexpr std::string_view kStatusPaired = "Paired";
constexpr std::string_view kStatusZelto = "Zelto";
constexpr std::string_view kStatusUnpaired = "UnPaired";
constexpr std::string_view kPbDone = "PBDone";
constexpr std::string_view kPbFail = "PBFail";
constexpr std::string_view kMicDone = "MICDone";
constexpr std::string_view kMicFail = "MICFail";
constexpr std::string_view kInlineMarker = "inline:";
constexpr std::string_view kSrtpTrue = "TRUE";
constexpr std::string_view kSrtpFalse = "FALSE";
constexpr std::string_view kSignInStateEndLine = "</SignInState>\n";
constexpr std::string_view kQosEndLine = "</QoSDSCPValue>\n";

// The web server's settings, each one digit before its closing tag.
struct WebSetting {
  std::string_view closing;
  std::atomic<int>* flag;
};
const WebSetting kWebSettings[] = {
    {"</httpd.enabled>", &httpd_enabled},
    {"</httpd.cfg.enabled>", &httpd_cfg_enabled},
    {"</httpd.cfg.secured>", &httpd_cfg_secured},
};

QosMarker qos_marker = media_socket_qos;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The text after one optional line feed.
std::string_view skip_line_feed(std::string_view text) {
  if (!text.empty() && text.front() == kLineFeed) text.remove_prefix(1);
  return text;
}

// The value up to `end_line` (a closing tag and its line feed), when it has at most `bound`
// characters; a value without such an end or longer than its room is not taken at all.
bool bounded_value(std::string_view after, std::string_view end_line, std::size_t bound, std::string_view* value) {
  const std::size_t end = after.find(end_line);
  if (end == std::string_view::npos || end > bound) return false;
  *value = after.substr(0, end);
  return true;
}

// A decimal number as C reads one: leading white space, a sign, the digits up to the first other
// character; no digits give 0. Saturates at the range of int.
int decimal_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) {
      n = static_cast<long long>(INT_MAX) + 1;
    }
  }
  if (negative) return static_cast<int>(-n);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

void cancel_signin_window() {
  queue_hid_request(dismiss_signin_request, 0, kHidValueDeskphone);
  signin_window.store(0);
  log_msg(ZELTO_DBG_WRN, "Cancelling the Lync signin window.\n");
}

void send_signin_response(int kind) {
  if (prepare_and_send_response(kind) == kResponseFailed) {
    log_err(kLinkRxLogFunction, __LINE__, "Failed to send response to IPP\n");
  }
}

void on_signin(std::string_view, std::string_view value) {
  if (value.starts_with(kSignInEnd)) {
    log_msg(ZELTO_DBG_WRN, "Recv Sign in request from IP-Phone\n");
    const int32_t state = Soft_device_state.load();
    if (state == PAIRED || state == ZELTO_MODE) {
      log_msg(ZELTO_DBG_WRN, "Set signin_request variable\n");
      queue_hid_request(signin_request, 0, kHidValueVendor);
      return;
    }
    log_msg(ZELTO_DBG_WRN, "LC not signed in\n");
    if (state == SIGNOUT) {
      send_signin_response(XML_RSP_SIGNIN_LC_SIGN_OUT);
    } else if (state == ENUMERATING || state == ENUMERATING_COMPLETED) {
      send_signin_response(XML_RSP_SIGNIN_ENUMERATING);
    }
  } else if (value.starts_with(kSignInSuccess)) {
    log_msg(ZELTO_DBG_WRN, "Sign in Success, then Send Gruu Request to IP-Phone\n");
    std::lock_guard<std::mutex> guard(hid_req_lock);
    gruu_handover.gruu_request_countdown = kGruuCountdownAfterSignIn;
  } else if (value.starts_with(kSignInFailed)) {
    log_msg(ZELTO_DBG_WRN, "Signin Failed Request: Send Signin failed status to LC\n");
    queue_hid_request(signin_failed, 0, kHidValueVendor);
  }
}

void on_gruu(std::string_view, std::string_view after) {
  const std::string_view rest = skip_line_feed(after);
  if (rest.starts_with(kGruuEnd)) {
    if (signin_pending.load() != 0 && signin_window.load() == 0) {
      queue_hid_request(signin_request, 0, kHidValueDeskphone);
      log_msg(ZELTO_DBG_WRN, "sending signin_request\n");
    }
    signin_pending.store(0);
    return;
  }
  const std::string_view line = rest.substr(0, rest.find(kLineFeed));
  if (line.size() <= kGruuMaxChars) {
    const std::string gruu(line);
    {
      std::lock_guard<std::mutex> guard(hid_req_lock);
      std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
      std::memcpy(gruu_handover.gruu, gruu.data(), gruu.size());
      gruu_handover.to_send = static_cast<int>(gruu.size());
      gruu_handover.gruu_send_status = NOT_SENT;
      gruu_handover.report_count = 0;
      gruu_handover.gruu_send_offset = 0;
      gruu_handover.gruu_valid = 1;
    }
    // The phone's text is shown as it came, unless it carries what may be a key.
    log_msg(ZELTO_DBG_WRN, "Received Gruu:%s\n", loggable_link_text(gruu) ? gruu.c_str() : "");
    log_msg(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT\n", kLinkRxLogFunction, __LINE__);
    if (signin_window.load() != 0) cancel_signin_window();
  }
  signin_pending.store(0);
}

void on_dtmf(std::string_view, std::string_view after) {
  std::string_view value;
  if (!bounded_value(after, kDtmfEndLine, kDtmfMaxChars, &value)) return;
  const int n = decimal_value(value);
  if (n < kDtmfMin || n > kDtmfMax) return;
  queue_hid_request(keypad_entry, static_cast<uint16_t>(n + kKeypadCodeOffset), kHidValueDeskphone);
  log_msg(ZELTO_DBG_WRN, "Received DTMF key: %d\n", n);
}

void on_seek_signout(std::string_view, std::string_view) {
  queue_hid_request(prompt_for_deskphone_signout, 0, kHidValueVendor);
}

void on_status(std::string_view, std::string_view value) {
  if (value.starts_with(kStatusPaired)) {
    log_msg(ZELTO_DBG_WRN, "In Paired mode: recv from Phone\n");
    log_msg(ZELTO_DBG_WRN, "Invalidate the old gruu\n");
    {
      std::lock_guard<std::mutex> guard(hid_req_lock);
      gruu_handover.gruu_valid = 0;
      std::memset(gruu_handover.gruu, 0, sizeof gruu_handover.gruu);
      gruu_handover.gruu_request_countdown = kGruuCountdownAfterPaired;
      gruu_handover.gruu_send_status = NOT_SENT;
    }
    log_msg(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT\n", kLinkRxLogFunction, __LINE__);
    const bool was_zelto = Soft_device_state.load() == ZELTO_MODE;
    shell_events().state_changed(was_zelto ? SessionView::kZeltoModeEnded : SessionView::kPaired);
    Soft_device_state.store(PAIRED);
    log_msg(ZELTO_DBG_WRN, "%s: %d Soft_device_state PAIRED\n", kLinkRxLogFunction, __LINE__);
  } else if (value.starts_with(kStatusZelto)) {
    Soft_device_state.store(ZELTO_MODE);
    log_msg(ZELTO_DBG_WRN, "%s: %d Soft_device_state ZELTO_MODE\n", kLinkRxLogFunction, __LINE__);
    shell_events().state_changed(SessionView::kZeltoMode);
  } else if (value.starts_with(kStatusUnpaired)) {
    // The state itself changes when the session ends.
    unpaired_countdown.store(1);
    link_down.store(1);
    log_msg(ZELTO_DBG_WRN, "%s: %d Soft_device_state UNPAIRED (recvd UNPAIRED from IPP)\n", kLinkRxLogFunction,
            __LINE__);
  } else {
    static ThrottledLine unknown_status_log;
    if (unknown_status_log.admit(ZELTO_DBG_ERR)) {
      log_err(kLinkRxLogFunction, __LINE__, "Unknown Status received from Phone%s\n", unknown_status_log.note());
    }
  }
}

void on_pb_start(std::string_view, std::string_view after) {
  log_msg(ZELTO_DBG_DBG, "Received response to PBstart req from IP-Phone\n");
  if (contains(after, kPbDone)) {
    if (spk_active.load() != 0) {
      log_msg(ZELTO_DBG_WRN, "Received <PBDone>\n");
      pb_session_ok.store(1);
    } else {
      log_msg(ZELTO_DBG_WRN, "Ignoring received <PBDone>\n");
    }
  } else if (contains(after, kPbFail)) {
    log_err(kLinkRxLogFunction, __LINE__, "Tavix is failed to create media session for playback\n");
    pb_session_ok.store(0);
  }
}

void on_mic_start(std::string_view, std::string_view after) {
  log_msg(ZELTO_DBG_DBG, "Received response to MICstart req from IP-Phone\n");
  if (contains(after, kMicDone)) {
    log_msg(ZELTO_DBG_WRN, "Received <MICDone>\n");
    if (mic_active.load() != 0) {
      mic_session_ok.store(1);
    } else {
      log_msg(ZELTO_DBG_WRN, "Ignoring received <MICDone>\n");
    }
  } else if (contains(after, kMicFail)) {
    log_err(kLinkRxLogFunction, __LINE__, "Tavix is failed to create media session for MIC data\n");
    mic_session_ok.store(0);
  }
}

// The call-control keys of the phone: each is one HID request for the UC client.
struct CallKey {
  std::string_view tag;
  const char* log_text;
  hid_req_type type;
};
constexpr CallKey kCallKeys[] = {
    {"<AnswerCall>", "Received AnswerCall request from IP-Phone\n", answer_call},
    {"<HoldCall>", "Received HoldCall request from IP-Phone\n", hold_call},
    {"<ResumeCall>", "Received ResumeCall request from IP-Phone\n", resume_call},
    {"<Mute>", "Received Mute request from IP-Phone\n", mic_mute},
    {"<Unmute>", "Received UnMute request from IP-Phone\n", mic_unmute},
    {"<EndCall>", "Received EndCall request from IP-Phone\n", end_call},
};

template <std::size_t I>
void on_call_key(std::string_view, std::string_view) {
  log_msg(ZELTO_DBG_WRN, "%s", kCallKeys[I].log_text);
  queue_hid_request(kCallKeys[I].type, 0, kHidValueDeskphone);
}

void on_pause(std::string_view, std::string_view) {
  log_msg(ZELTO_DBG_WRN, "Received Pause request from IP-Phone\n");
  pb_session_ok.store(0);
}

void on_resume(std::string_view, std::string_view) {
  log_msg(ZELTO_DBG_WRN, "Received Resume request from IP-Phone\n");
  pb_session_ok.store(1);
  request_new_rtp_stream();
}

// Neither the element's text nor the key ever reaches the log.
void on_srtp_key(std::string_view, std::string_view after) {
  log_msg(ZELTO_DBG_WRN, "Received Srtp Key from IP-Phone\n");
  const std::string_view rest = skip_line_feed(after);
  if (!contains(rest, kInlineMarker)) return;
  uint8_t key[kSrtpKeyOctets];
  if (!decode_inline_srtp_key(rest.data(), rest.size(), key)) {
    static ThrottledLine malformed_key_log;
    if (malformed_key_log.admit(ZELTO_DBG_ERR)) {
      log_err(kLinkRxLogFunction, __LINE__, "Malformed Srtp Key from IP-Phone ignored%s\n", malformed_key_log.note());
    }
    return;
  }
  if (install_phone_srtp_key(key)) {
    log_msg(ZELTO_DBG_WRN, "TX SRTP Key change is detected\n");
  } else {
    log_msg(ZELTO_DBG_WRN, "TX SRTP Key is not changed. Using the old SRTP session\n");
  }
  std::memset(key, 0, sizeof key);
  if (mic_active.load() != 0) mark_phone_srtp_key_received();
}

void on_srtp_encryption(std::string_view, std::string_view after) {
  log_msg(ZELTO_DBG_WRN, "Received SRTPEncryption from IP-Phone\n");
  const std::string_view rest = skip_line_feed(after);
  if (contains(rest, kSrtpTrue)) {
    set_srtp_encryption(1);
    log_msg(ZELTO_DBG_WRN, "Received SRTPEncryption (TRUE)\n");
  } else if (contains(rest, kSrtpFalse)) {
    set_srtp_encryption(0);
    log_msg(ZELTO_DBG_WRN, "Received SRTPEncryption (FALSE)\n");
  }
}

void on_signin_state(std::string_view, std::string_view after) {
  std::string_view value;
  if (!bounded_value(after, kSignInStateEndLine, kSignInStateMaxChars, &value)) return;
  const int n = decimal_value(value);
  log_msg(ZELTO_DBG_WRN, "Received phone signin state %d\n", n);
  if ((n == kSignInStateSignedIn || n == kSignInStateSigningIn) && signin_window.load() != 0) cancel_signin_window();
}

void on_web_server_config(std::string_view document, std::string_view) {
  log_msg(ZELTO_DBG_WRN, "Received WebServerConfig from IP-Phone\n");
  for (const WebSetting& setting : kWebSettings) {
    const std::size_t at = document.find(setting.closing);
    if (at == std::string_view::npos) continue;
    const char digit = at > 0 ? document[at - 1] : '\0';
    setting.flag->store(std::isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : 0);
  }
  web_config_received.store(1);
  log_msg(ZELTO_DBG_WRN, "WebServer settings: %d %d %d \n", httpd_enabled.load(), httpd_cfg_enabled.load(),
          httpd_cfg_secured.load());
}

void on_qos_dscp(std::string_view, std::string_view after) {
  std::string_view value;
  if (!bounded_value(after, kQosEndLine, kQosValueMaxChars, &value)) return;
  const int n = decimal_value(value);
  const unsigned hex = static_cast<unsigned>(n);
  if (qos_marker(qos_traffic_type_for_dscp(n)) == kQosMarked) {
    log_msg(ZELTO_DBG_WRN, "Set DSCP value to %d (0x%X) is succesfull\n", n, hex);
  } else {
    log_err(kLinkRxLogFunction, __LINE__, "Set DSCP value to %d (0x%X) is Failed\n", n, hex);
  }
}

// The elements in the order they are looked for; the first found decides.
struct Element {
  std::string_view tag;
  void (*handle)(std::string_view document, std::string_view after_tag);
};
constexpr Element kElements[] = {
    {"<SignIn>", on_signin},
    {"<Gruu>", on_gruu},
    {"<Dtmf>", on_dtmf},
    {"<SeekForDeskphoneSignout>", on_seek_signout},
    {"<Status>", on_status},
    {"<PBstart>", on_pb_start},
    {"<MICstart>", on_mic_start},
    {kCallKeys[0].tag, on_call_key<0>},
    {kCallKeys[1].tag, on_call_key<1>},
    {kCallKeys[2].tag, on_call_key<2>},
    {kCallKeys[3].tag, on_call_key<3>},
    {kCallKeys[4].tag, on_call_key<4>},
    {kCallKeys[5].tag, on_call_key<5>},
    {"<Pause>", on_pause},
    {"<Resume>", on_resume},
    {"<IppSrtpKey>", on_srtp_key},
    {"<SRTPEncryption>", on_srtp_encryption},
    {"<SignInState>", on_signin_state},
    {"<WebServerConfig>", on_web_server_config},
    {"<QoSDSCPValue>", on_qos_dscp},
};

}  // namespace

int qos_traffic_type_for_dscp(int dscp) {
  if (dscp == kDscpBestEffort) return QOSTrafficTypeBestEffort;
  if (dscp >= kDscpBackgroundMin && dscp <= kDscpBackgroundMax) return QOSTrafficTypeBackground;
  if (dscp >= kDscpVoiceMin && dscp <= kDscpVoiceMax) return QOSTrafficTypeVoice;
  return QOSTrafficTypeAudioVideo;
}

void set_xml_dispatch_qos_marker(QosMarker marker) { qos_marker = marker != nullptr ? marker : media_socket_qos; }

void dispatch_xml_document(std::string_view document) {
  for (const Element& element : kElements) {
    const std::size_t at = document.find(element.tag);
    if (at == std::string_view::npos) continue;
    element.handle(document, document.substr(at + element.tag.size()));
    return;
  }
  // One link at a time, so one throttle serves the phone's unknown documents.
  static ThrottledLine unknown_log;
  if (!unknown_log.admit(ZELTO_DBG_WRN)) return;
  log_msg(ZELTO_DBG_WRN, "Unknown XML request from the IP-Phone%s\n", unknown_log.note());
  if (loggable_link_text(document)) {
    log_msg(ZELTO_DBG_WRN, "%.*s\n", static_cast<int>(document.size()), document.data());
  }
}
