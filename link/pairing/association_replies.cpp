// The association's exchanges with the phone: the pairing proof, the GRUU and the media port.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/xml_kinds.h"
#include "link/link_namespace.h"
#include "link/pairing/assoc_reply_reader.h"
#include "link/pairing/association.h"
#include "link/pairing/association_steps.h"
#include "link/pairing/pairing_session.h"
#include "link/pairing/session_flags.h"
#include "link/xml/xml_requests.h"
#include "media/media_streams.h"
#include "softdev/hid/hid_queue.h"
#include "softdev/soft_device.h"

namespace zelto::link {

namespace {

constexpr std::string_view kPasscodeOpen = "<Passcode>";
constexpr std::string_view kPasscodeClose = "</Passcode>";
constexpr std::string_view kPasscodeAccepted = "Success";
constexpr std::size_t kPasscodeVerdictMax = 31;
constexpr std::string_view kGruuOpen = "<Gruu>";
constexpr std::string_view kGruuClose = "</Gruu>";
constexpr std::string_view kMediaPortOpen = "<MediaPort>";
constexpr std::string_view kMediaPortClose = "</MediaPort>";
constexpr std::string_view kMediaPortEnd = "</MediaPort>\n";
constexpr std::size_t kMediaPortTextMax = 19;
constexpr std::size_t kGruuTextMax = kGruuBytes - 1;
// Replies this short are keep-alives or noise, never an answer.
constexpr long kShortReplyMax = 10;
// The GRUU request and the media-port request each get one long reply.
constexpr int kLongReplies = 2;
constexpr int kDecimal = 10;

// The text right after `open` in `reply`, past one line feed if one follows; npos when absent.
std::size_t value_start(std::string_view reply, std::string_view open) {
  std::size_t at = reply.find(open);
  if (at == std::string_view::npos) return at;
  at += open.size();
  if (at < reply.size() && reply[at] == '\n') ++at;
  return at;
}

void store_gruu(SoftDevice& device, std::string_view gruu) {
  device.hid_requests.store_gruu(gruu);
  log_msg(ZELTO_DBG_WRN, "Received Gruu::%.*s\n", static_cast<int>(gruu.size()), gruu.data());
  log_msg(ZELTO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT\n", kAssocFunction, __LINE__);
}

void take_gruu(SoftDevice& device, std::string_view reply, std::size_t start) {
  const std::string_view rest = reply.substr(start);
  // An element that closes at once means the phone has no GRUU, and nothing is stored.
  if (rest.substr(0, kGruuClose.size()) == kGruuClose) {
    ASSOC_ERR("IP Phone not signed in, On-behalf of IP-Phone send sign in request to LC\n");
    return;
  }
  // The value runs to the next line feed or the end of the reply. It is then cut to fit kGruuBytes
  // with the terminator.
  std::string_view gruu = rest.substr(0, rest.find('\n'));
  store_gruu(device, gruu.substr(0, kGruuTextMax));
}

// kAssocAssociated when a media port was taken; kAssocClosed for the empty element; kAssocFailed
// when the element is not closed as the phone closes it.
int take_media_port(MediaStreams& streams, std::string_view reply, std::size_t start) {
  const std::string_view rest = reply.substr(start);
  if (rest.substr(0, kMediaPortClose.size()) == kMediaPortClose) {
    log_msg(ZELTO_DBG_WRN, "Did not receive the Media Port properly from IPP\n");
    return kAssocClosed;
  }
  // The end tag must be followed by a line feed, or the reply is rejected.
  const std::size_t end = rest.find(kMediaPortEnd);
  if (end == std::string_view::npos) return kAssocFailed;
  // Converted like the phone's decimal text always was: leading digits only, kept to 16 bits.
  const std::string text(rest.substr(0, std::min(end, kMediaPortTextMax)));
  const long long value = std::strtoll(text.c_str(), nullptr, kDecimal);
  std::atomic<uint16_t>& media_port = streams.media_port;
  media_port.store(static_cast<uint16_t>(value));
  ASSOC_ERR("Received Media Port from IPP is %d\n", static_cast<int>(media_port.load()));
  return kAssocAssociated;
}

}  // namespace

int assoc_prove_pairing_code(const RequestContext& ctx, AssocReplyReader& reader, char* reply) {
  prepare_and_send_request(ctx, XML_REQ_PASSCODE, nullptr);
  const long n = reader.next(reply);
  // A negative result is a failed read. 0 covers both a closed link and a reply that did not come
  // within the reader's timeout.
  if (n < 0) {
    ASSOC_ERR("authentication response recv failed with error %u\n", static_cast<unsigned>(reader.last_error()));
    return kAssocFailed;
  }
  if (n == 0) {
    ASSOC_ERR("authentication response failed due to connection termination by Tavix\n");
    return kAssocClosed;
  }
  const std::string_view text(reply, std::strlen(reply));
  const std::size_t start = value_start(text, kPasscodeOpen);
  // A reply without a Passcode element counts as associated, and so does one whose element is not
  // closed. No acknowledgement is sent in either case.
  if (start == std::string_view::npos) return kAssocAssociated;
  const std::size_t end = text.find(kPasscodeClose, start);
  if (end == std::string_view::npos) {
    ASSOC_ERR("Error parsing Passcode/authenticate resp\n");
    return kAssocAssociated;
  }
  // At most kPasscodeVerdictMax characters are taken, and the verdict must equal Success exactly.
  const std::string_view verdict = text.substr(start, std::min(end - start, kPasscodeVerdictMax));
  // The phone expects its acknowledgement whatever its verdict was.
  prepare_and_send_request(ctx, XML_REQ_PASSCODE_ACK, nullptr);
  if (verdict == kPasscodeAccepted) return kAssocAssociated;
  ASSOC_ERR("Passcode/autentication is failed\n");
  // The invalid-code state stays in the pairing session after the association fails.
  ctx.pairing.pair_error_state.store(PAIR_ERR_INVALID_CODE);
  return kAssocFailed;
}

int assoc_fetch_gruu_and_media_port(const RequestContext& ctx, MediaStreams& streams, AssocReplyReader& reader,
                                    char* reply) {
  log_msg(ZELTO_DBG_WRN, "Seeking gruu from IPP\n");
  if (prepare_and_send_request(ctx, XML_REQ_GRUU_REQUEST, nullptr) != 0) {
    ASSOC_ERR("Gruu request send failed with error %u\n", static_cast<unsigned>(errno));
    return kAssocFailed;
  }
  const bool playback_mode = ctx.run.settings.PLAYBACK_MODE_EN != 0;
  // Counts only the replies longer than kShortReplyMax. Once it reaches kLongReplies, the loop
  // ends.
  int long_replies = 0;
  for (;;) {
    const long n = reader.next(reply);
    if (n < 0) {
      ASSOC_ERR("Gruu request response recv(%d) failed with error %u\n", -1,
                static_cast<unsigned>(reader.last_error()));
      return kAssocFailed;
    }
    if (n == 0) {
      ASSOC_ERR("Gruu request response recv 0 bytes, failed with error %u\n",
                static_cast<unsigned>(reader.last_error()));
      return kAssocClosed;
    }
    // Replies of 10 bytes or fewer are skipped without being counted, and the reader's timeout
    // still bounds each further wait.
    if (n <= kShortReplyMax) continue;
    ++long_replies;

    const std::string_view text(reply, std::strlen(reply));
    const std::size_t gruu_at = value_start(text, kGruuOpen);
    const std::size_t port_at = value_start(text, kMediaPortOpen);
    // A GRUU element is looked for before a media port. Outside playback mode, a GRUU reply
    // finishes the association even when no GRUU was stored.
    if (gruu_at != std::string_view::npos) {
      take_gruu(ctx.device, text, gruu_at);
      if (!playback_mode) return kAssocAssociated;
    } else {
      // A long reply with neither element fails the association.
      const int taken = port_at == std::string_view::npos ? kAssocFailed : take_media_port(streams, text, port_at);
      if (taken == kAssocClosed) return kAssocClosed;
      if (taken != kAssocAssociated) {
        ASSOC_ERR("Not a valid response %d\n", reader.last_error());
        return kAssocFailed;
      }
    }

    // Example in playback mode: the first long reply (the GRUU) sends the media-port request. The
    // second long reply makes long_replies 2 and returns. Any long reply other than the one that
    // returns sends the media-port request, also outside playback mode.
    if (long_replies >= kLongReplies) return kAssocAssociated;
    log_msg(ZELTO_DBG_WRN, "Seeking Media Port from IPP\n");
    if (prepare_and_send_request(ctx, XML_REQ_MEDIA_PORT, nullptr) != 0) {
      ASSOC_ERR("Media Port request send failed with error %u\n", static_cast<unsigned>(errno));
      return kAssocFailed;
    }
  }
}

}  // namespace zelto::link
