#include "link/xml/xml_requests.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/program.h"
#include "common/settings.h"
#include "link/link_namespace.h"
#include "link/pairing/pair_mode.h"
#include "link/transport/control_link_send.h"
#include "link/xml/xml_documents.h"

namespace zelto::link {

namespace {

// The proof's characters and their zero.
constexpr std::size_t kPasscodeSecretBufferBytes = kXmlPasscodeSecretMaxBytes + 1;

std::atomic<uint32_t (*)()> source_pc_ip{nullptr};
std::atomic<int (*)()> source_use_ssh_tunnel{nullptr};
std::atomic<void (*)(char*)> source_make_passcode_secret{nullptr};
std::atomic<void (*)()> source_clear_gruu{nullptr};

std::string_view slot_text(const char* slot, std::size_t max_bytes) {
  return slot == nullptr ? std::string_view() : std::string_view(slot, strnlen(slot, max_bytes));
}

// Sends one whole document on the current link.
int send_xml_document(std::string_view doc) { return send_on_control_link(doc.data(), doc.size()); }

}  // namespace

void set_xml_request_sources(const XmlRequestSources& sources) {
  source_pc_ip.store(sources.pc_ip);
  source_use_ssh_tunnel.store(sources.use_ssh_tunnel);
  source_make_passcode_secret.store(sources.make_passcode_secret);
  source_clear_gruu.store(sources.clear_gruu);
}

int prepare_and_send_request(int kind, const char* text) {
  const bool playback_mode = settings().PLAYBACK_MODE_EN != 0;
  if (!xml_request_has_body(kind, playback_mode)) log_msg(ZELTO_DBG_INFO, "unKnown request\n");

  XmlRequestValues values;
  values.text = slot_text(text, kXmlCallerTextMaxBytes);
  values.pc_locked = program().pc_lock_status.load() != 0;
  if (auto pc_ip = source_pc_ip.load()) values.pc_ip = pc_ip();

  std::string pair_code;
  char secret[kPasscodeSecretBufferBytes] = {};
  if (kind == XML_REQ_PASSCODE) {
    auto tunnel = source_use_ssh_tunnel.load();
    values.use_ssh_tunnel = tunnel != nullptr && tunnel() != 0;
    pair_code = get_pair_code();
    values.pair_code = pair_code;
    auto make_secret = source_make_passcode_secret.load();
    if (!values.use_ssh_tunnel && make_secret != nullptr) {
      make_secret(secret);
      values.passcode_secret = slot_text(secret, kXmlPasscodeSecretMaxBytes);
    }
  }
  if (kind == XML_REQ_GRUU_REQUEST) {
    if (auto clear_gruu = source_clear_gruu.load()) clear_gruu();
  }

  const std::string doc = build_xml_request(kind, playback_mode, values);
  return send_xml_document(doc);
}

int prepare_and_send_response(int kind, const char (*texts)[kXmlTextSlotBytes]) {
  if (!xml_response_kind_known(kind)) LOG_ERR("Unknown response code\n");
  XmlSignInTexts views;
  if (texts != nullptr && kind == XML_RSP_SIGNIN_HELP)
    for (std::size_t i = 0; i < views.size(); ++i) views[i] = slot_text(texts[i], kXmlSignInTextMaxBytes);
  const std::string doc = build_xml_response(kind, views);
  return send_xml_document(doc);
}

}  // namespace zelto::link
