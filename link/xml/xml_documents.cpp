/*
 * Builds the request and response documents the PC sends to the phone. A kind indexes one of two
 * Body tables, each entry holding an element name, fixed content, a layout form, and whether
 * re-route mode builds it. The builders wrap the body that append_body lays out in the declaration
 * and the open and close lines. Values a kind carries are cut to fixed bounds and escaped where
 * the form asks. Compile-time checks prove that the largest possible document stays within the
 * request and response limits. An unknown kind still yields the framing, with an empty body.
 */
#include "link/xml/xml_documents.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/app_identity.h"
#include "common/xml_escape.h"
#include "common/xml_kinds.h"
#include "link/link_namespace.h"

namespace zelto::link {

namespace {

constexpr std::string_view kLf = "\n";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kRequestOpen = "<request  protocolVersion=\"1\" requestId=\"2\">\n";
constexpr std::string_view kRequestClose = "</request>\n";
constexpr std::string_view kResponseOpen = "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n";
constexpr std::string_view kResponseClose = "</response>\n";

// The version the Passcode request names while the link goes through the SSH tunnel.
constexpr std::string_view kTunnelPasscodeVersion = "1.0";
// The only two texts the lock-state body can carry.
constexpr std::string_view kLockedText = "true";
constexpr std::string_view kUnlockedText = "false";

// How a body is laid out around its element.
enum class Form {
  kInline,      // <E>content</E> LF
  kTwoLines,    // <E> LF </E> LF
  kCallerText,  // <E>escaped caller text</E> LF
  kRawText,     // <E>caller text as it is</E> LF
  kVersion,     // <E>program version</E> LF
  kPcAddress,   // <E>dotted PC address</E> LF
  kLockState,   // <E>true|false</E> LF
  kPasscode,    // <E attributes> LF </E> LF
  kSignInHelp,  // <E> LF, the account and login lines, </E> LF
};

// One row of a kind table: the element written, the text inside it for kInline, and how the body
// is laid out.
struct Body {
  const char* element;
  const char* content;
  Form form;
  bool in_reroute;  // audio re-route mode builds it too (otherwise it sends an empty body)
};

// Names for the last column, so that each table row reads as built or empty in re-route mode.
constexpr bool kBuilt = true;
constexpr bool kEmptyInReroute = false;

// Indexed by request kind - 1.
constexpr Body kRequestBodies[] = {
    {"GruuRequest", "", Form::kInline, kBuilt},
    {"DeskphoneSignout", "", Form::kTwoLines, kBuilt},
    {"Version", "", Form::kInline, kEmptyInReroute},
    {"MediaPort", "", Form::kInline, kEmptyInReroute},
    {"Notify", "Enumerating Completed", Form::kInline, kBuilt},
    {"Notify", "Paired", Form::kInline, kBuilt},
    {"PBstart", "", Form::kInline, kEmptyInReroute},
    {"PBstop", "", Form::kInline, kEmptyInReroute},
    {"MICstart", "", Form::kInline, kEmptyInReroute},
    {"MICstop", "", Form::kInline, kEmptyInReroute},
    {"LCIncomingCall", "", Form::kInline, kEmptyInReroute},
    {"LCOutgoingCall", "", Form::kInline, kEmptyInReroute},
    {"LCInCall", "", Form::kInline, kEmptyInReroute},
    {"LCMute", "", Form::kInline, kEmptyInReroute},
    {"LCUnmute", "", Form::kInline, kEmptyInReroute},
    {"LCHoldCall", "", Form::kInline, kEmptyInReroute},
    {"LCResumeCall", "", Form::kInline, kEmptyInReroute},
    {"LCEndCall", "", Form::kInline, kEmptyInReroute},
    {"LocalUserName", "", Form::kCallerText, kEmptyInReroute},
    {"CallStatus", "", Form::kCallerText, kEmptyInReroute},
    {"OtherPartyName", "", Form::kCallerText, kEmptyInReroute},
    {"OtherPartyNumber", "", Form::kCallerText, kEmptyInReroute},
    {"NorvexVersion", "", Form::kVersion, kEmptyInReroute},
    {"ClientIPAddress", "", Form::kPcAddress, kEmptyInReroute},
    {"PcAppSrtpKey", "", Form::kRawText, kEmptyInReroute},
    {"WebServerConfig", "", Form::kInline, kBuilt},
    {"TavixDisplayName", "", Form::kInline, kBuilt},
    {"PCLockStatus", "", Form::kLockState, kBuilt},
    {"Passcode", "", Form::kPasscode, kBuilt},
    {"PasscodeAck", "", Form::kInline, kBuilt},
    {"QoSDSCPValue", "", Form::kInline, kBuilt},
};
// One row per request kind from first to last, so request_body's index stays inside the table.
static_assert(std::size(kRequestBodies) == XML_REQ_LAST - XML_REQ_FIRST + 1);

// Indexed by response kind - 1.
constexpr Body kResponseBodies[] = {
    {"SignIn", "LC Sign Out", Form::kInline, kBuilt}, {"SignIn", "Sign In Not Allowed", Form::kInline, kBuilt},
    {"SignIn", "Enumerating", Form::kInline, kBuilt}, {"DismissSignInHelp", "", Form::kTwoLines, kBuilt},
    {"SignInHelp", "", Form::kSignInHelp, kBuilt},
};
// One row per response kind, which keeps response_body's index in range.
static_assert(std::size(kResponseBodies) == XML_RSP_LAST - XML_RSP_FIRST + 1);

// Upper bounds of the largest documents, so that the buffer limits hold for every input.
constexpr std::size_t kMaxEntityBytes = 6;  // "&quot;" and "&apos;"
// An escaped attribute value stays within the bound of an escaped caller text; only a proof made
// of markup characters could reach it.
constexpr std::size_t kXmlAttributeMaxBytes = kXmlTextMaxBytes;
constexpr std::size_t kElementMarkupBytes = 7;      // "<" ">" LF "</" ">" LF around two names
constexpr std::size_t kAttributeMarkupBytes = 4;    // blank, "=", two quotes
constexpr std::size_t kSignInHelpMarkupBytes = 64;  // the account and login lines without texts

// Sums each row's element name and fixed content and keeps the largest sum; for the Notify row
// with "Enumerating Completed" that is 6 + 21 = 27. The checks below count this sum twice to cover
// the name in both the opening and the closing tag.
constexpr std::size_t longest_element(const Body* bodies, std::size_t count) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < count; ++i)
    longest = std::max(
        longest, std::char_traits<char>::length(bodies[i].element) + std::char_traits<char>::length(bodies[i].content));
  return longest;
}

constexpr std::size_t kRequestFramingBytes = kDeclaration.size() + kRequestOpen.size() + kRequestClose.size();
constexpr std::size_t kResponseFramingBytes = kDeclaration.size() + kResponseOpen.size() + kResponseClose.size();
constexpr std::size_t kLongestRequestElement = longest_element(kRequestBodies, std::size(kRequestBodies));
constexpr std::size_t kLongestResponseElement = longest_element(kResponseBodies, std::size(kResponseBodies));
// Three attributes, each with its markup and a name no longer than "version" (sizeof counts 8 with
// the terminator). The version and pair code are counted at six bytes per character, as if every
// character became an entity, and the secret is counted at the attribute bound.
constexpr std::size_t kPasscodeAttributesBytes =
    3 * (kAttributeMarkupBytes + sizeof "version") +
    kMaxEntityBytes * (std::string_view(kAppVersion).size() + kXmlPairCodeMaxBytes) + kXmlAttributeMaxBytes;

// A request has one body, so only the larger of the caller text and the Passcode attributes has to
// fit beside the framing, the element and its markup.
static_assert(kRequestFramingBytes + 2 * kLongestRequestElement + kElementMarkupBytes +
                  std::max(kXmlCallerTextMaxBytes, kPasscodeAttributesBytes) <=
              kXmlRequestMaxBytes);
// The sign-in help response is the largest: three texts, each up to its bound, plus the fixed
// markup of its lines.
static_assert(kResponseFramingBytes + 2 * kLongestResponseElement + kElementMarkupBytes + kSignInHelpMarkupBytes +
                  3 * kXmlSignInTextMaxBytes <=
              kXmlResponseMaxBytes);

// A kind outside the range gives nullptr, which callers treat as having no body.
const Body* request_body(int kind) {
  if (kind < XML_REQ_FIRST || kind > XML_REQ_LAST) return nullptr;
  return &kRequestBodies[kind - XML_REQ_FIRST];
}

const Body* response_body(int kind) {
  if (kind < XML_RSP_FIRST || kind > XML_RSP_LAST) return nullptr;
  return &kResponseBodies[kind - XML_RSP_FIRST];
}

std::string dotted(uint32_t address) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&address);
  char text[sizeof "255.255.255.255"];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
  return text;
}

// Writes the leading blank itself. The value is first cut to max_bytes with utf8_prefix, and the
// result is then escaped with kXmlAttributeMaxBytes as the bound.
void append_attribute(std::string& doc, std::string_view name, std::string_view value, std::size_t max_bytes) {
  doc.append(" ").append(name).append("=\"");
  doc.append(escape_xml_text(utf8_prefix(value, max_bytes), kXmlAttributeMaxBytes));
  doc.append("\"");
}

void append_element(std::string& doc, const char* element, std::string_view content) {
  doc.append("<").append(element).append(">").append(content);
  doc.append("</").append(element).append(">").append(kLf);
}

// values serve only the request forms and texts only kSignInHelp; each builder passes {} for the
// one it does not use.
void append_body(std::string& doc, const Body& body, const XmlRequestValues& values, const XmlSignInTexts& texts) {
  switch (body.form) {
    case Form::kInline:
      append_element(doc, body.element, body.content);
      break;
    case Form::kTwoLines:
      doc.append("<").append(body.element).append(">").append(kLf);
      doc.append("</").append(body.element).append(">").append(kLf);
      break;
    case Form::kCallerText:
      // Caller text is escaped here, while kRawText is only cut to the bound and goes in
      // unescaped.
      append_element(doc, body.element, escape_xml_text(values.text, kXmlCallerTextMaxBytes));
      break;
    case Form::kRawText:
      append_element(doc, body.element, utf8_prefix(values.text, kXmlCallerTextMaxBytes));
      break;
    case Form::kVersion:
      append_element(doc, body.element, kAppVersion);
      break;
    case Form::kPcAddress:
      append_element(doc, body.element, dotted(values.pc_ip));
      break;
    case Form::kLockState:
      append_element(doc, body.element, values.pc_locked ? kLockedText : kUnlockedText);
      break;
    case Form::kPasscode:
      doc.append("<").append(body.element);
      // Through the tunnel the version is the fixed "1.0" and no secret attribute is written;
      // otherwise the program version and the secret go in.
      if (values.use_ssh_tunnel) {
        append_attribute(doc, "version", kTunnelPasscodeVersion, kTunnelPasscodeVersion.size());
        append_attribute(doc, "value", values.pair_code, kXmlPairCodeMaxBytes);
      } else {
        append_attribute(doc, "version", kAppVersion, std::string_view(kAppVersion).size());
        append_attribute(doc, "value", values.pair_code, kXmlPairCodeMaxBytes);
        append_attribute(doc, "secret", values.passcode_secret, kXmlPasscodeSecretMaxBytes);
      }
      doc.append(">").append(kLf);
      doc.append("</").append(body.element).append(">").append(kLf);
      break;
    case Form::kSignInHelp:
      doc.append("<").append(body.element).append(">").append(kLf);
      // These texts are cut but not escaped here, since the caller escapes them; the account line
      // starts with a blank and the login line does not.
      doc.append(" <AccountName sipuri=\"").append(utf8_prefix(texts[0], kXmlSignInTextMaxBytes)).append("\" />");
      doc.append(kLf);
      doc.append("<LoginCred username=\"").append(utf8_prefix(texts[1], kXmlSignInTextMaxBytes));
      doc.append("\" password=\"").append(utf8_prefix(texts[2], kXmlSignInTextMaxBytes)).append("\" />");
      doc.append(kLf);
      doc.append("</").append(body.element).append(">").append(kLf);
      break;
  }
}

}  // namespace

// In re-route mode (playback_mode false) only rows marked kBuilt count. Version, kind 3, has a
// body in playback mode and none in re-route mode, while an unknown kind gives false in both.
bool xml_request_has_body(int kind, bool playback_mode) {
  const Body* body = request_body(kind);
  return body != nullptr && (playback_mode || body->in_reroute);
}

bool xml_response_kind_known(int kind) { return response_body(kind) != nullptr; }

std::string build_xml_request(int kind, bool playback_mode, const XmlRequestValues& values) {
  std::string doc;
  doc.reserve(kXmlRequestMaxBytes);
  doc.append(kDeclaration).append(kRequestOpen);
  // request_body cannot be null here, because xml_request_has_body is true only for a known kind.
  if (xml_request_has_body(kind, playback_mode)) append_body(doc, *request_body(kind), values, {});
  doc.append(kRequestClose);
  return doc;
}

std::string build_xml_response(int kind, const XmlSignInTexts& texts) {
  std::string doc;
  doc.reserve(kXmlResponseMaxBytes);
  doc.append(kDeclaration).append(kResponseOpen);
  // An unknown response kind yields the framing with nothing between the open and close lines.
  if (const Body* body = response_body(kind)) append_body(doc, *body, {}, texts);
  doc.append(kResponseClose);
  return doc;
}

}  // namespace zelto::link
