#pragma once
// The documents the PC sends to the phone on the control link, built as exact bytes from a kind,
// the values the kind carries and the audio mode. Nothing here reads program state or sends.
//
// Framing (LF line ends only, no terminating zero in the document):
//   <?xml version="1.0" encoding="UTF-8" standalone="yes"?>
//   <request  protocolVersion="1" requestId="2">          (two blanks: the phone expects them)
//   ...body by kind...
//   </request>
// and the same with <response protocolVersion="1" requestId="2" status="0"> ... </response>.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/link_namespace.h"

namespace zelto::link {

// Largest documents: a request lives in a 1024-byte buffer, a response in a 2048-byte one.
inline constexpr std::size_t kXmlRequestMaxBytes = 1023;
inline constexpr std::size_t kXmlResponseMaxBytes = 2047;

// Bounds of the values a request takes in (longer values are cut on a character boundary).
inline constexpr std::size_t kXmlCallerTextMaxBytes = 511;
inline constexpr std::size_t kXmlPairCodeMaxBytes = 8;
inline constexpr std::size_t kXmlPasscodeSecretMaxBytes = 128;
// Bound of each of the three (already escaped) texts of the sign-in help response.
inline constexpr std::size_t kXmlSignInTextMaxBytes = 511;

struct XmlRequestValues {
  // The caller's text: escaped for kinds 19-22, inserted as it is for kind 25 (base64).
  std::string_view text;
  bool pc_locked = false;
  // The PC's IPv4 address towards the phone, first octet in the first byte; 0 when unknown.
  uint32_t pc_ip = 0;
  // The link goes through the SSH tunnel: the Passcode request then carries no proof.
  bool use_ssh_tunnel = false;
  std::string_view pair_code;
  std::string_view passcode_secret;
};

// The account SIP URI, the user name and the password, each escaped for XML by the caller.
using XmlSignInTexts = std::array<std::string_view, 3>;

// Whether request `kind` has a body in the given mode (false: unknown kind, or a kind that audio
// re-route mode sends with an empty body).
bool xml_request_has_body(int kind, bool playback_mode);
bool xml_response_kind_known(int kind);

std::string build_xml_request(int kind, bool playback_mode, const XmlRequestValues& values);
std::string build_xml_response(int kind, const XmlSignInTexts& texts = {});

}  // namespace zelto::link
