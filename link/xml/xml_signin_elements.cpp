/*
 * Reads the sign-in related elements the phone sends: SignIn, Gruu, Dtmf, SeekSignout, Status and
 * SignInState. Each handler turns the element's value into HID requests queued on the soft device,
 * stores to atomic fields of the device or pairing session, or sends a sign-in response back to
 * the phone. The device's signin_window and signin_pending flags link the handlers. A Gruu with a
 * value, or a SignInState of 1 or 2, closes an open sign-in window. An empty Gruu queues a sign-in
 * request only while one is pending and no window is open.
 */
#include <cstdint>
#include <string>

#include "common/log.h"
#include "common/log_throttle.h"
#include "common/shell_events.h"
#include "common/soft_device_state.h"
#include "common/xml_kinds.h"
#include "link/link_namespace.h"
#include "link/pairing/pairing_session.h"
#include "link/xml/document_lines.h"
#include "link/xml/document_splitter.h"
#include "link/xml/xml_element_handlers.h"
#include "link/xml/xml_element_values.h"
#include "link/xml/xml_requests.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"

namespace zelto::link {

namespace xml_elements {
namespace {

// Bounds (characters, terminating zero excluded) of the values copied out of a document.
constexpr std::size_t kGruuMaxChars = kGruuBytes - 1;
// Longer values are not accepted by bounded_value.
constexpr std::size_t kDtmfMaxChars = 19;
constexpr std::size_t kSignInStateMaxChars = 19;

// Keypad digits the UC client knows: 0-9, '*' (10) and '#' (11); its codes count from 1.
constexpr int kDtmfMin = 0;
// For example, '#' arrives as 11 and is queued as keypad code 12.
constexpr int kDtmfMax = 11;
constexpr uint16_t kKeypadCodeOffset = 1;

// Sign-in states of the phone that close the UC client's sign-in window.
constexpr int kSignInStateSignedIn = 1;
constexpr int kSignInStateSigningIn = 2;

// Countdowns handed to hid_requests; their units are set there.
constexpr int kGruuCountdownAfterSignIn = 4;
constexpr int kGruuCountdownAfterPaired = 1;
// What prepare_and_send_response returns when the send failed.
constexpr int kResponseFailed = -1;

// Texts the element values are compared with.
constexpr std::string_view kSignInEnd = "</SignIn>";
constexpr std::string_view kSignInSuccess = "Success";
constexpr std::string_view kSignInFailed = "Failed";
constexpr std::string_view kGruuEnd = "</Gruu>";
constexpr std::string_view kDtmfEndLine = "</Dtmf>\n";
constexpr std::string_view kStatusPaired = "Paired";
constexpr std::string_view kStatusZelto = "Zelto";
constexpr std::string_view kStatusUnpaired = "UnPaired";
constexpr std::string_view kSignInStateEndLine = "</SignInState>\n";

// Queues the dismiss request before clearing signin_window.
void cancel_signin_window(SoftDevice& device) {
  queue_hid_request(device, dismiss_signin_request, 0, kHidValueDeskphone);
  device.signin_window.store(0);
  document_line(ZELTO_DBG_WRN, "Cancelling the Lync signin window.\n");
}

// Only a failure is logged; a 0 result, which includes having no link yet, stays silent.
void send_signin_response(PairingSession& pairing, int kind) {
  if (prepare_and_send_response(pairing, kind) == kResponseFailed) {
    document_error(__LINE__, "Failed to send response to IPP\n");
  }
}

}  // namespace

void on_signin(const LinkContext& ctx, std::string_view, std::string_view value) {
  SoftDevice& sd = ctx.device;
  // An empty element, whose value starts with its own closing tag, is the phone asking for a
  // sign-in.
  if (value.starts_with(kSignInEnd)) {
    document_line(ZELTO_DBG_WRN, "Recv Sign in request from IP-Phone\n");
    const int32_t state = sd.Soft_device_state.load();
    // In these two states the request goes to the UC client as a HID request, and the phone gets
    // no response here.
    if (state == PAIRED || state == ZELTO_MODE) {
      document_line(ZELTO_DBG_WRN, "Set signin_request variable\n");
      queue_hid_request(ctx.device, signin_request, 0, kHidValueVendor);
      return;
    }
    document_line(ZELTO_DBG_WRN, "LC not signed in\n");
    // Any state other than these and the two above gets neither a request nor a response.
    if (state == SIGNOUT) {
      send_signin_response(ctx.pairing, XML_RSP_SIGNIN_LC_SIGN_OUT);
    } else if (state == ENUMERATING || state == ENUMERATING_COMPLETED) {
      send_signin_response(ctx.pairing, XML_RSP_SIGNIN_ENUMERATING);
    }
  } else if (value.starts_with(kSignInSuccess)) {
    document_line(ZELTO_DBG_WRN, "Sign in Success, then Send Gruu Request to IP-Phone\n");
    // The GRUU request is not sent at once; it waits for this countdown.
    sd.hid_requests.request_gruu_in(kGruuCountdownAfterSignIn);
  } else if (value.starts_with(kSignInFailed)) {
    document_line(ZELTO_DBG_WRN, "Signin Failed Request: Send Signin failed status to LC\n");
    queue_hid_request(ctx.device, signin_failed, 0, kHidValueVendor);
  }
}

void on_gruu(const LinkContext& ctx, std::string_view, std::string_view after) {
  SoftDevice& sd = ctx.device;
  // The line feed after the opening tag is skipped, so an empty element is recognised whether or
  // not it spans two lines.
  const std::string_view rest = skip_line_feed(after);
  if (rest.starts_with(kGruuEnd)) {
    if (sd.signin_pending.load() != 0 && sd.signin_window.load() == 0) {
      queue_hid_request(ctx.device, signin_request, 0, kHidValueDeskphone);
      document_line(ZELTO_DBG_WRN, "sending signin_request\n");
    }
    sd.signin_pending.store(0);
    return;
  }
  // The value is the text up to the next line feed, or all of rest if there is none.
  const std::string_view line = rest.substr(0, rest.find(kLineFeed));
  // A longer value is dropped without being stored or closing the window, but signin_pending is
  // still cleared below.
  if (line.size() <= kGruuMaxChars) {
    const std::string gruu(line);
    sd.hid_requests.store_gruu(gruu);
    // The phone's text is shown as it came, unless it carries what may be a key.
    document_line(ZELTO_DBG_WRN, "Received Gruu:%s\n", loggable_link_text(gruu) ? gruu.c_str() : "");
    document_line(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT\n", kLinkRxLogFunction, __LINE__);
    if (sd.signin_window.load() != 0) cancel_signin_window(ctx.device);
  }
  // Cleared after every Gruu that has a value, whatever its length.
  sd.signin_pending.store(0);
}

void on_dtmf(const LinkContext& ctx, std::string_view, std::string_view after) {
  std::string_view value;
  if (!bounded_value(after, kDtmfEndLine, kDtmfMaxChars, &value)) return;
  const int n = decimal_value(value);
  // Values outside 0-11 are dropped without a request or a log line.
  if (n < kDtmfMin || n > kDtmfMax) return;
  queue_hid_request(ctx.device, keypad_entry, static_cast<uint16_t>(n + kKeypadCodeOffset), kHidValueDeskphone);
  document_line(ZELTO_DBG_WRN, "Received DTMF key: %d\n", n);
}

void on_seek_signout(const LinkContext& ctx, std::string_view, std::string_view) {
  queue_hid_request(ctx.device, prompt_for_deskphone_signout, 0, kHidValueVendor);
}

void on_status(const LinkContext& ctx, std::string_view, std::string_view value) {
  SoftDevice& sd = ctx.device;
  if (value.starts_with(kStatusPaired)) {
    document_line(ZELTO_DBG_WRN, "In Paired mode: recv from Phone\n");
    document_line(ZELTO_DBG_WRN, "Invalidate the old gruu\n");
    sd.hid_requests.invalidate_gruu(kGruuCountdownAfterPaired);
    document_line(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT\n", kLinkRxLogFunction, __LINE__);
    // Read before PAIRED is stored, so the shell learns whether Zelto mode ended or pairing has
    // just begun.
    const bool was_zelto = sd.Soft_device_state.load() == ZELTO_MODE;
    ctx.shell.state_changed(was_zelto ? SessionView::kZeltoModeEnded : SessionView::kPaired);
    sd.Soft_device_state.store(PAIRED);
    document_line(ZELTO_DBG_WRN, "%s: %d Soft_device_state PAIRED\n", kLinkRxLogFunction, __LINE__);
  } else if (value.starts_with(kStatusZelto)) {
    sd.Soft_device_state.store(ZELTO_MODE);
    document_line(ZELTO_DBG_WRN, "%s: %d Soft_device_state ZELTO_MODE\n", kLinkRxLogFunction, __LINE__);
    ctx.shell.state_changed(SessionView::kZeltoMode);
  } else if (value.starts_with(kStatusUnpaired)) {
    // The state itself changes when the session ends.
    ctx.pairing.unpaired_countdown.store(1);
    ctx.pairing.link_down.store(1);
    document_line(ZELTO_DBG_WRN, "%s: %d Soft_device_state UNPAIRED (recvd UNPAIRED from IPP)\n", kLinkRxLogFunction,
                  __LINE__);
  } else {
    // Static, so one throttle is shared by every call and repeated unknown statuses stay
    // rate-limited across documents.
    static ThrottledLine unknown_status_log;
    if (unknown_status_log.admit(ZELTO_DBG_ERR)) {
      log_err(kLinkRxLogFunction, __LINE__, "Unknown Status received from Phone%s\n", unknown_status_log.note());
    }
  }
}

void on_signin_state(const LinkContext& ctx, std::string_view, std::string_view after) {
  std::string_view value;
  if (!bounded_value(after, kSignInStateEndLine, kSignInStateMaxChars, &value)) return;
  const int n = decimal_value(value);
  document_line(ZELTO_DBG_WRN, "Received phone signin state %d\n", n);
  // Any other state value is only logged.
  if ((n == kSignInStateSignedIn || n == kSignInStateSigningIn) && ctx.device.signin_window.load() != 0)
    cancel_signin_window(ctx.device);
}

}  // namespace xml_elements

}  // namespace zelto::link
