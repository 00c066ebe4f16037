/*
 * Routes each phone document to a handler by searching it for a fixed list of element tags, in
 * order; the first tag found wins. That tag's handler gets the context, the whole document and the
 * text after the tag. While it runs, a DocumentLines built from that kind's gate in the caller's
 * DispatchLineGates throttles its lines. The six call-control keys share one templated handler
 * that logs and queues one HID request each. A document matching no tag gets one throttled
 * warning, with its text only when loggable_link_text allows it.
 */
#include "link/xml/xml_dispatch.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "common/log.h"
#include "common/log_throttle.h"
#include "link/link_namespace.h"
#include "link/xml/document_lines.h"
#include "link/xml/document_splitter.h"
#include "link/xml/xml_element_handlers.h"
#include "softdev/hid/hid_queue.h"

namespace zelto::link {

namespace {

using namespace xml_elements;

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
void on_call_key(const LinkContext& ctx, std::string_view, std::string_view) {
  document_line(ZELTO_DBG_WRN, "%s", kCallKeys[I].log_text);
  queue_hid_request(ctx.device, kCallKeys[I].type, 0, kHidValueDeskphone);
}

// The elements in the order they are looked for; the first found decides.
struct Element {
  std::string_view tag;
  void (*handle)(const LinkContext& ctx, std::string_view document, std::string_view after_tag);
};
// A document holding two of these tags goes to the earlier entry: one with both <Status> and
// <SignIn> reaches on_signin.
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

// The table and the gate array must have the same length, so that gates[i] stays in range for
// every matched entry.
static_assert(std::size(kElements) == kDispatchedKinds);

void dispatch_link_document(const LinkContext& ctx, std::string_view document, DispatchLineGates& gates) {
  for (std::size_t i = 0; i < std::size(kElements); ++i) {
    const Element& element = kElements[i];
    const std::size_t at = document.find(element.tag);
    if (at == std::string_view::npos) continue;
    // The documents of each kind share one throttle for their lines.
    const DocumentLines lines(gates[i]);
    // after_tag starts at the byte right after the tag's closing '>'.
    element.handle(ctx, document, document.substr(at + element.tag.size()));
    return;
  }
  // One link at a time, so one throttle serves the phone's unknown documents.
  static ThrottledLine unknown_log;
  if (!unknown_log.admit(ZELTO_DBG_WRN)) return;
  log_msg(ZELTO_DBG_WRN, "Unknown XML request from the IP-Phone%s\n", unknown_log.note());
  // The warning is always offered to the throttle; the document's text is added only when it
  // cannot carry the SRTP key.
  if (loggable_link_text(document)) {
    log_msg(ZELTO_DBG_WRN, "%.*s\n", static_cast<int>(document.size()), document.data());
  }
}

}  // namespace zelto::link
