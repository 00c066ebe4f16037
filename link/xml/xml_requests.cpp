/*
 * Builds one XML document for each request or response kind and sends it whole on the pairing
 * session's control link. Caller strings are read through slot_text with a length cap. For
 * passcode requests without an SSH tunnel, the proof is made into a local buffer that lives until
 * the send returns.
 */
#include "link/xml/xml_requests.h"

#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/xml_kinds.h"
#include "link/link_namespace.h"
#include "link/pairing/passcode.h"
#include "link/xml/xml_documents.h"

namespace zelto::link {

namespace {

// The proof's characters and their zero.
constexpr std::size_t kPasscodeSecretBufferBytes = kXmlPasscodeSecretMaxBytes + 1;

// A null slot gives an empty view. Otherwise the length stops at the first zero byte or at
// max_bytes, whichever comes first.
std::string_view slot_text(const char* slot, std::size_t max_bytes) {
  return slot == nullptr ? std::string_view() : std::string_view(slot, strnlen(slot, max_bytes));
}

// Sends one whole document on the link the session chose.
int send_xml_document(PairingSession& pairing, std::string_view doc) {
  return pairing.control_link().send(doc.data(), doc.size());
}

}  // namespace

int prepare_and_send_request(const RequestContext& ctx, int kind, const char* text) {
  const bool playback_mode = ctx.run.settings.PLAYBACK_MODE_EN != 0;
  // An unknown kind is only logged; building and sending still go ahead.
  if (!xml_request_has_body(kind, playback_mode)) log_msg(ZELTO_DBG_INFO, "unKnown request\n");

  XmlRequestValues values;
  values.text = slot_text(text, kXmlCallerTextMaxBytes);
  values.pc_locked = ctx.run.program.pc_lock_status.load() != 0;
  values.pc_ip = ctx.pairing.pc_ip.load();

  // pair_code and secret are locals because values only holds views into them, so both must
  // outlive build_xml_request.
  std::string pair_code;
  char secret[kPasscodeSecretBufferBytes] = {};
  if (kind == XML_REQ_PASSCODE) {
    values.use_ssh_tunnel = ctx.pairing.use_ssh_tunnel.load() != 0;
    pair_code = ctx.pairing.pair_code();
    values.pair_code = pair_code;
    // With the tunnel in use no proof is made, and passcode_secret stays empty.
    if (!values.use_ssh_tunnel) {
      make_passcode_secret(secret, ctx.pairing.phone_ip.load());
      values.passcode_secret = slot_text(secret, kXmlPasscodeSecretMaxBytes);
    }
  }
  if (kind == XML_REQ_GRUU_REQUEST) ctx.device.hid_requests.clear_gruu_text();

  const std::string doc = build_xml_request(kind, playback_mode, values);
  return send_xml_document(ctx.pairing, doc);
}

int prepare_and_send_response(PairingSession& pairing, int kind, const char (*texts)[kXmlTextSlotBytes]) {
  if (!xml_response_kind_known(kind)) LOG_ERR("Unknown response code\n");
  XmlSignInTexts views;
  // texts is read only for XML_RSP_SIGNIN_HELP; every other kind, or a null texts, leaves all the
  // views empty.
  if (texts != nullptr && kind == XML_RSP_SIGNIN_HELP)
    for (std::size_t i = 0; i < views.size(); ++i) views[i] = slot_text(texts[i], kXmlSignInTextMaxBytes);
  const std::string doc = build_xml_response(kind, views);
  return send_xml_document(pairing, doc);
}

}  // namespace zelto::link
