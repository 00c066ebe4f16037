/*
 * Handles the phone's media documents. Answers to PBstart and MICstart set the playback and
 * microphone session flags in the streams, Pause and Resume switch playback off and on,
 * SRTPEncryption sets encryption, and IppSrtpKey decodes an inline key and installs it. Each value
 * is found by a substring search in the text after the tag. A Done is honoured only while the
 * device's speaker or microphone is active, while a Fail clears the flag in every case.
 */
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/base64.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "link/link_namespace.h"
#include "link/xml/document_lines.h"
#include "link/xml/document_splitter.h"
#include "link/xml/xml_dispatch_srtp.h"
#include "link/xml/xml_element_handlers.h"
#include "link/xml/xml_element_values.h"
#include "media/media_streams.h"
#include "softdev/soft_device.h"

namespace zelto::link {

namespace xml_elements {
namespace {

// Texts the element values are compared with.
constexpr std::string_view kPbDone = "PBDone";
constexpr std::string_view kPbFail = "PBFail";
constexpr std::string_view kMicDone = "MICDone";
constexpr std::string_view kMicFail = "MICFail";
constexpr std::string_view kInlineMarker = "inline:";
constexpr std::string_view kSrtpTrue = "TRUE";
constexpr std::string_view kSrtpFalse = "FALSE";

}  // namespace

void on_pb_start(const LinkContext& ctx, std::string_view, std::string_view after) {
  document_line(ZELTO_DBG_DBG, "Received response to PBstart req from IP-Phone\n");
  // Done is tested before Fail, so text holding both counts as done; with the speaker inactive the
  // flag is left as it was.
  if (contains(after, kPbDone)) {
    if (ctx.device.speaker_active() != 0) {
      document_line(ZELTO_DBG_WRN, "Received <PBDone>\n");
      ctx.streams.pb_session_ok.store(1);
    } else {
      document_line(ZELTO_DBG_WRN, "Ignoring received <PBDone>\n");
    }
  } else if (contains(after, kPbFail)) {
    document_error(__LINE__, "Tavix is failed to create media session for playback\n");
    ctx.streams.pb_session_ok.store(0);
  }
}

void on_mic_start(const LinkContext& ctx, std::string_view, std::string_view after) {
  document_line(ZELTO_DBG_DBG, "Received response to MICstart req from IP-Phone\n");
  // Unlike playback, the Done line is written before the microphone is checked, so an ignored
  // MICDone writes both lines.
  if (contains(after, kMicDone)) {
    document_line(ZELTO_DBG_WRN, "Received <MICDone>\n");
    if (ctx.device.microphone_active() != 0) {
      ctx.streams.mic_session_ok.store(1);
    } else {
      document_line(ZELTO_DBG_WRN, "Ignoring received <MICDone>\n");
    }
  } else if (contains(after, kMicFail)) {
    document_error(__LINE__, "Tavix is failed to create media session for MIC data\n");
    ctx.streams.mic_session_ok.store(0);
  }
}

void on_pause(const LinkContext& ctx, std::string_view, std::string_view) {
  document_line(ZELTO_DBG_WRN, "Received Pause request from IP-Phone\n");
  ctx.streams.pb_session_ok.store(0);
}

void on_resume(const LinkContext& ctx, std::string_view, std::string_view) {
  document_line(ZELTO_DBG_WRN, "Received Resume request from IP-Phone\n");
  ctx.streams.pb_session_ok.store(1);
  // Resume also makes the next RTP packet start a new stream.
  request_new_rtp_stream(ctx.streams);
}

// Neither the element's text nor the key ever reaches the log.
void on_srtp_key(const LinkContext& ctx, std::string_view, std::string_view after) {
  document_line(ZELTO_DBG_WRN, "Received Srtp Key from IP-Phone\n");
  const std::string_view rest = skip_line_feed(after);
  // Without the inline marker the key is ignored with no further line.
  if (!contains(rest, kInlineMarker)) return;
  uint8_t key[kSrtpKeyOctets];
  // The decoder gets the whole rest after the tag, not just the part after the marker.
  if (!decode_inline_srtp_key(rest.data(), rest.size(), key)) {
    static ThrottledLine malformed_key_log;
    if (malformed_key_log.admit(ZELTO_DBG_ERR)) {
      log_err(kLinkRxLogFunction, __LINE__, "Malformed Srtp Key from IP-Phone ignored%s\n", malformed_key_log.note());
    }
    return;
  }
  // The key is installed whatever the microphone state; only the received flag below depends on
  // it.
  if (install_phone_srtp_key(ctx.streams, key)) {
    document_line(ZELTO_DBG_WRN, "TX SRTP Key change is detected\n");
  } else {
    document_line(ZELTO_DBG_WRN, "TX SRTP Key is not changed. Using the old SRTP session\n");
  }
  // Clears the decoded octets from the stack once the streams hold them.
  std::memset(key, 0, sizeof key);
  if (ctx.device.microphone_active() != 0) mark_phone_srtp_key_received(ctx.streams);
}

void on_srtp_encryption(const LinkContext& ctx, std::string_view, std::string_view after) {
  document_line(ZELTO_DBG_WRN, "Received SRTPEncryption from IP-Phone\n");
  const std::string_view rest = skip_line_feed(after);
  // TRUE is tested first; a value with neither text leaves encryption unchanged.
  if (contains(rest, kSrtpTrue)) {
    set_srtp_encryption(ctx.streams, 1);
    document_line(ZELTO_DBG_WRN, "Received SRTPEncryption (TRUE)\n");
  } else if (contains(rest, kSrtpFalse)) {
    set_srtp_encryption(ctx.streams, 0);
    document_line(ZELTO_DBG_WRN, "Received SRTPEncryption (FALSE)\n");
  }
}

}  // namespace xml_elements

}  // namespace zelto::link
