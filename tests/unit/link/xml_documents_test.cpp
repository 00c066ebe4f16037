/*
 * Pins down, byte for byte, the XML request and response documents and the escaping helpers they
 * use. build_xml_request and build_xml_response put a body between a fixed declaration line and a
 * request or response element. Each test rebuilds the expected text by wrapping only the expected
 * body with request_doc or response_doc. Most tests also pipe the output through xmllint to show
 * it is well-formed. sample_values feeds every request kind, and the later tests push each limit:
 * texts are escaped and then cut so that no entity or complete UTF-8 character is split, and each
 * document stays within its buffer constant.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/xml_escape.h"
#include "common/xml_kinds.h"
#include "link/xml/xml_documents.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// The request tag has two spaces after its name, and the response carries status 0; every
// comparison is exact, so these strings must match the builder to the byte.
const std::string kReqOpen = "<request  protocolVersion=\"1\" requestId=\"2\">\n";
const std::string kRspOpen = "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n";

std::string request_doc(const std::string& body) { return kDecl + kReqOpen + body + "</request>\n"; }
std::string response_doc(const std::string& body) { return kDecl + kRspOpen + body + "</response>\n"; }

// 0 when xmllint finds the document well-formed.
int xmllint_status(const std::string& doc) {
  // The document goes to xmllint on stdin and its messages are discarded. pclose gives the wait
  // status, so only a clean exit yields 0, and a failed popen yields -1.
  std::FILE* lint = popen("xmllint --noout - 2>/dev/null", "w");
  if (lint == nullptr) return -1;
  std::fwrite(doc.data(), 1, doc.size(), lint);
  return pclose(lint);
}

// A 128-byte secret, long enough that any cut in the Passcode attribute would show.
const std::string kSecret(128, 'Q');

XmlRequestValues sample_values() {
  XmlRequestValues v;
  v.text = "Alice";
  v.pc_locked = true;
  // The octets are copied in memory order, and the address text follows that order whatever the
  // host byte order: these give 192.0.2.10.
  const unsigned char octets[4] = {192, 0, 2, 10};
  std::memcpy(&v.pc_ip, octets, sizeof octets);
  v.use_ssh_tunnel = false;
  v.pair_code = "AbCd1234";
  v.passcode_secret = kSecret;
  return v;
}

// The expected body of one kind in each mode; an empty body means the document is the framing
// alone.
struct RequestCase {
  int kind;
  std::string playback_body;
  std::string reroute_body;
};

const std::string kPasscodeBody =
    "<Passcode version=\"4.4.0.0\" value=\"AbCd1234\" secret=\"" + kSecret + "\">\n</Passcode>\n";

// Every request kind with the sample values, in playback mode and in audio re-route mode.
const std::vector<RequestCase> kRequestCases = {
    {XML_REQ_GRUU_REQUEST, "<GruuRequest></GruuRequest>\n", "<GruuRequest></GruuRequest>\n"},
    {XML_REQ_DESKPHONE_SIGNOUT, "<DeskphoneSignout>\n</DeskphoneSignout>\n",
     "<DeskphoneSignout>\n</DeskphoneSignout>\n"},
    {XML_REQ_VERSION, "<Version></Version>\n", ""},
    {XML_REQ_MEDIA_PORT, "<MediaPort></MediaPort>\n", ""},
    {XML_REQ_NOTIFY_ENUMERATING_COMPLETED, "<Notify>Enumerating Completed</Notify>\n",
     "<Notify>Enumerating Completed</Notify>\n"},
    {XML_REQ_NOTIFY_PAIRED, "<Notify>Paired</Notify>\n", "<Notify>Paired</Notify>\n"},
    {XML_REQ_PB_START, "<PBstart></PBstart>\n", ""},
    {XML_REQ_PB_STOP, "<PBstop></PBstop>\n", ""},
    {XML_REQ_MIC_START, "<MICstart></MICstart>\n", ""},
    {XML_REQ_MIC_STOP, "<MICstop></MICstop>\n", ""},
    {XML_REQ_LC_INCOMING_CALL, "<LCIncomingCall></LCIncomingCall>\n", ""},
    {XML_REQ_LC_OUTGOING_CALL, "<LCOutgoingCall></LCOutgoingCall>\n", ""},
    {XML_REQ_LC_IN_CALL, "<LCInCall></LCInCall>\n", ""},
    {XML_REQ_LC_MUTE, "<LCMute></LCMute>\n", ""},
    {XML_REQ_LC_UNMUTE, "<LCUnmute></LCUnmute>\n", ""},
    {XML_REQ_LC_HOLD_CALL, "<LCHoldCall></LCHoldCall>\n", ""},
    {XML_REQ_LC_RESUME_CALL, "<LCResumeCall></LCResumeCall>\n", ""},
    {XML_REQ_LC_END_CALL, "<LCEndCall></LCEndCall>\n", ""},
    {XML_REQ_LOCAL_USER_NAME, "<LocalUserName>Alice</LocalUserName>\n", ""},
    {XML_REQ_CALL_STATUS, "<CallStatus>Alice</CallStatus>\n", ""},
    {XML_REQ_OTHER_PARTY_NAME, "<OtherPartyName>Alice</OtherPartyName>\n", ""},
    {XML_REQ_OTHER_PARTY_NUMBER, "<OtherPartyNumber>Alice</OtherPartyNumber>\n", ""},
    {XML_REQ_NORVEX_VERSION, "<NorvexVersion>4.4.0.0</NorvexVersion>\n", ""},
    {XML_REQ_CLIENT_IP_ADDRESS, "<ClientIPAddress>192.0.2.10</ClientIPAddress>\n", ""},
    {XML_REQ_PC_APP_SRTP_KEY, "<PcAppSrtpKey>Alice</PcAppSrtpKey>\n", ""},
    {XML_REQ_WEB_SERVER_CONFIG, "<WebServerConfig></WebServerConfig>\n", "<WebServerConfig></WebServerConfig>\n"},
    {XML_REQ_TAVIX_DISPLAY_NAME, "<TavixDisplayName></TavixDisplayName>\n", "<TavixDisplayName></TavixDisplayName>\n"},
    {XML_REQ_PC_LOCK_STATUS, "<PCLockStatus>true</PCLockStatus>\n", "<PCLockStatus>true</PCLockStatus>\n"},
    {XML_REQ_PASSCODE, kPasscodeBody, kPasscodeBody},
    {XML_REQ_PASSCODE_ACK, "<PasscodeAck></PasscodeAck>\n", "<PasscodeAck></PasscodeAck>\n"},
    {XML_REQ_QOS_DSCP_VALUE, "<QoSDSCPValue></QoSDSCPValue>\n", "<QoSDSCPValue></QoSDSCPValue>\n"},
    // Kinds outside the table send the framing alone in both modes.
    {0, "", ""},
    {32, "", ""},
    {-1, "", ""},
};

TEST(XmlDocuments, EveryRequestKindInBothModesIsExactAndWellFormed) {
  // The row count is tied to XML_REQ_LAST plus the three rows for kinds outside the table (0, 32
  // and -1), so a change in the number of kinds with no matching change in rows fails here.
  ASSERT_EQ(kRequestCases.size(), static_cast<std::size_t>(XML_REQ_LAST) + 3) << "one row per kind";
  for (const RequestCase& c : kRequestCases) {
    for (bool playback : {true, false}) {
      SCOPED_TRACE("kind " + std::to_string(c.kind) + (playback ? " playback" : " re-route"));
      const std::string& body = playback ? c.playback_body : c.reroute_body;
      const std::string doc = build_xml_request(c.kind, playback, sample_values());
      EXPECT_EQ(doc, request_doc(body));
      // xml_request_has_body must agree with the builder: it is false exactly where the expected
      // body is empty, as for Version in re-route mode.
      EXPECT_EQ(xml_request_has_body(c.kind, playback), !body.empty());
      EXPECT_EQ(xmllint_status(doc), 0) << doc;
    }
  }
}

TEST(XmlDocuments, FramingIsByteExactWithLineFeedsOnlyAndNoZero) {
  // Re-route mode sends the play-back start as the framing with nothing between.
  const std::string doc = build_xml_request(XML_REQ_PB_START, false, {});
  const char expected[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<request  protocolVersion=\"1\" requestId=\"2\">\n"
      "</request>\n";
  // sizeof minus one drops the array's own terminating zero, so the compared text ends at the
  // final newline.
  EXPECT_EQ(doc, std::string(expected, sizeof expected - 1));
  // Three unlike documents (framing only, sign-in help, passcode) all use bare line feeds, hold no
  // zero byte, and end with a newline.
  for (const std::string& d : {doc, build_xml_response(XML_RSP_SIGNIN_HELP, {"a", "b", "c"}),
                               build_xml_request(XML_REQ_PASSCODE, true, sample_values())}) {
    EXPECT_EQ(d.find('\r'), std::string::npos);
    EXPECT_EQ(d.find('\0'), std::string::npos);
    EXPECT_EQ(d.back(), '\n');
  }
}

TEST(XmlDocuments, LockStateAndAddressFollowTheirValues) {
  XmlRequestValues v = sample_values();
  v.pc_locked = false;
  EXPECT_EQ(build_xml_request(XML_REQ_PC_LOCK_STATUS, false, v), request_doc("<PCLockStatus>false</PCLockStatus>\n"));
  v.pc_ip = 0;
  EXPECT_EQ(build_xml_request(XML_REQ_CLIENT_IP_ADDRESS, true, v),
            request_doc("<ClientIPAddress>0.0.0.0</ClientIPAddress>\n"));
  const unsigned char octets[4] = {255, 254, 1, 0};
  std::memcpy(&v.pc_ip, octets, sizeof octets);
  EXPECT_EQ(build_xml_request(XML_REQ_CLIENT_IP_ADDRESS, true, v),
            request_doc("<ClientIPAddress>255.254.1.0</ClientIPAddress>\n"));
}

TEST(XmlDocuments, PasscodeFormsOverTheTunnelAndWithoutIt) {
  struct Case {
    const char* name;
    bool tunnel;
    std::string code;
    std::string body;
  };
  const Case cases[] = {
      {"tunnel", true, "AbCd1234", "<Passcode version=\"1.0\" value=\"AbCd1234\">\n</Passcode>\n"},
      {"tunnel, IP pairing", true, "", "<Passcode version=\"1.0\" value=\"\">\n</Passcode>\n"},
      {"TLS", false, "AbCd1234", kPasscodeBody},
      {"TLS, IP pairing", false, "",
       "<Passcode version=\"4.4.0.0\" value=\"\" secret=\"" + kSecret + "\">\n</Passcode>\n"},
      {"escaped value", false, "a\"b<&'>",
       "<Passcode version=\"4.4.0.0\" value=\"a&quot;b&lt;&amp;&apos;&gt;\" secret=\"" + kSecret +
           "\">\n</Passcode>\n"},
      {"value cut to 8 bytes", true, "ABCDEFGHIJ", "<Passcode version=\"1.0\" value=\"ABCDEFGH\">\n</Passcode>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlRequestValues v = sample_values();
    v.use_ssh_tunnel = c.tunnel;
    v.pair_code = c.code;
    const std::string doc = build_xml_request(XML_REQ_PASSCODE, false, v);
    EXPECT_EQ(doc, request_doc(c.body));
    EXPECT_EQ(xmllint_status(doc), 0);
  }
}

TEST(XmlDocuments, EveryResponseKindIsExactAndWellFormed) {
  // The password text already holds entities and is expected in the document unchanged.
  const XmlSignInTexts texts = {"sip:alice@example.com", "alice", "p&lt;ss&amp;"};
  const std::pair<int, std::string> cases[] = {
      {XML_RSP_SIGNIN_LC_SIGN_OUT, "<SignIn>LC Sign Out</SignIn>\n"},
      {XML_RSP_SIGNIN_NOT_ALLOWED, "<SignIn>Sign In Not Allowed</SignIn>\n"},
      {XML_RSP_SIGNIN_ENUMERATING, "<SignIn>Enumerating</SignIn>\n"},
      {XML_RSP_DISMISS_SIGNIN_HELP, "<DismissSignInHelp>\n</DismissSignInHelp>\n"},
      {XML_RSP_SIGNIN_HELP,
       "<SignInHelp>\n <AccountName sipuri=\"sip:alice@example.com\" />\n"
       "<LoginCred username=\"alice\" password=\"p&lt;ss&amp;\" />\n</SignInHelp>\n"},
      {9, ""},
      {0, ""},
  };
  for (const auto& [kind, body] : cases) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const std::string doc = build_xml_response(kind, texts);
    EXPECT_EQ(doc, response_doc(body));
    EXPECT_EQ(xml_response_kind_known(kind), !body.empty());
    EXPECT_EQ(xmllint_status(doc), 0) << doc;
  }
}

// The result never passes max bytes, and a unit that would pass it is dropped whole. For example,
// abc& at 7 needs 3+5=8 bytes, so the & goes, while ab& needs 2+5=7 and fits. Likewise é after
// five bytes needs 7 of a 6-byte limit. A lead byte not followed by a valid sequence is copied as
// a plain byte.
TEST(XmlEscape, EntitiesAndCutsOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"all five", "a<b>&\"'", 64, "a&lt;b&gt;&amp;&quot;&apos;"},
      {"entity text is not escaped twice", "&amp;", 64, "&amp;amp;"},
      {"multi-byte kept whole", "Zoë 😀", 64, "Zoë 😀"},
      {"entity that would pass the limit is dropped", "abc&", 7, "abc"},
      {"entity that fits exactly", "ab&", 7, "ab&amp;"},
      {"two-byte character cut before", "abcdeé", 6, "abcde"},
      {"two-byte character fits exactly", "abcdé", 6, "abcdé"},
      {"three-byte character cut before", "abcd€", 6, "abcd"},
      {"four-byte character cut before", "abc😀", 6, "abc"},
      {"broken sequence passes byte by byte",
       "a\xC3"
       "b",
       8,
       "a\xC3"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_xml_text(c.in, c.max), c.out);
  }
  // utf8_prefix cuts before a character that does not fit: é takes bytes 4 and 5, so a limit of 4
  // keeps abc.
  EXPECT_EQ(utf8_prefix("abcé", 4), "abc");
  EXPECT_EQ(utf8_prefix("abcé", 5), "abcé");
}

// The slot is rewritten in place with at most 511 text bytes and a closing zero. Escaping stops at
// the first unit that does not fit: in 508 x then <é, &lt; would need 512 bytes, and é is dropped
// too although it alone would fit.
TEST(XmlEscape, SlotIsEscapedInPlaceWithinItsBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"password with less-than and ampersand", "pa<ss&", "pa&lt;ss&amp;"},
      // 511 ampersands: 102 entities fit in 511 bytes, the 103rd would not.
      {"full slot of ampersands", std::string(511, '&'),
       [] {
         std::string s;
         // 102 entities take 510 bytes; a 103rd would take 515.
         for (int i = 0; i < 102; ++i) s += "&amp;";
         return s;
       }()},
      {"quote at the end of a long text", std::string(508, 'x') + "\"", std::string(508, 'x')},
      {"multi-byte character at the end", std::string(509, 'x') + "é", std::string(509, 'x') + "é"},
      {"multi-byte character past the end", std::string(508, 'x') + "<é", std::string(508, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char slot[kXmlTextSlotBytes];
    std::memset(slot, 0, sizeof slot);
    std::memcpy(slot, c.in.data(), c.in.size());
    escape_xml_chars(slot);
    EXPECT_EQ(std::string(slot), c.out);
  }
  // A slot without a zero is taken as its first 511 bytes.
  char full[kXmlTextSlotBytes];
  std::memset(full, 'y', sizeof full);
  escape_xml_chars(full);
  EXPECT_EQ(std::string(full), std::string(511, 'y'));
}

// Each text element is escaped and cut at kXmlCallerTextMaxBytes, which these rows show as 511.
// 510 n plus é needs 512 and loses é, 508 n plus € is exactly 511, 507 n plus &amp; needs 512, and
// 85 &apos; make 510 where an 86th would make 516.
TEST(XmlDocuments, CallerTextsAreEscapedAndCutWithinTheirLimit) {
  struct Case {
    const char* name;
    std::string text;
    std::string content;
  };
  const Case cases[] = {
      {"markup and quotes", "<b>Tom & \"Jerry\"'s</b>", "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&apos;s&lt;/b&gt;"},
      {"UTF-8 name", "Zoë Ünal", "Zoë Ünal"},
      {"two-byte character across the limit", std::string(510, 'n') + "é", std::string(510, 'n')},
      {"three-byte character ending on the limit", std::string(508, 'n') + "€", std::string(508, 'n') + "€"},
      {"entity across the limit", std::string(507, 'n') + "&", std::string(507, 'n')},
      {"escaping fills the limit", std::string(511, '\''),
       [] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "&apos;";
         return s;
       }()},
  };
  const std::pair<int, std::string> elements[] = {{XML_REQ_LOCAL_USER_NAME, "LocalUserName"},
                                                  {XML_REQ_CALL_STATUS, "CallStatus"},
                                                  {XML_REQ_OTHER_PARTY_NAME, "OtherPartyName"},
                                                  {XML_REQ_OTHER_PARTY_NUMBER, "OtherPartyNumber"}};
  for (const auto& [kind, element] : elements) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + element);
      XmlRequestValues v;
      v.text = c.text;
      const std::string doc = build_xml_request(kind, true, v);
      EXPECT_EQ(doc, request_doc("<" + element + ">" + c.content + "</" + element + ">\n"));
      EXPECT_LE(c.content.size(), kXmlCallerTextMaxBytes);
      EXPECT_LE(doc.size(), kXmlRequestMaxBytes);
      EXPECT_EQ(xmllint_status(doc), 0);
    }
  }
}

// Key text is inserted without escaping: the +, / and = stay as they are, and a 600-byte text is
// cut to 511 bytes.
TEST(XmlDocuments, SrtpKeyTextIsInsertedAsItIsWithinItsLimit) {
  XmlRequestValues v;
  v.text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo+/w==";
  EXPECT_EQ(build_xml_request(XML_REQ_PC_APP_SRTP_KEY, true, v),
            request_doc("<PcAppSrtpKey>QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo+/w==</PcAppSrtpKey>\n"));
  const std::string long_text(600, 'k');
  v.text = long_text;
  EXPECT_EQ(build_xml_request(XML_REQ_PC_APP_SRTP_KEY, true, v),
            request_doc("<PcAppSrtpKey>" + std::string(511, 'k') + "</PcAppSrtpKey>\n"));
}

TEST(XmlDocuments, LargestDocumentsStayWithinTheirBuffers) {
  // Each quote grows to six bytes when escaped, so a full-length text of quotes is the largest
  // body every kind can be given.
  const std::string worst(kXmlCallerTextMaxBytes, '"');
  XmlRequestValues v;
  v.text = worst;
  for (int kind = XML_REQ_FIRST; kind <= XML_REQ_LAST; ++kind)
    EXPECT_LE(build_xml_request(kind, true, v).size(), kXmlRequestMaxBytes) << kind;
  // The passcode is driven with its own worst case, a code of apostrophes and a secret of quotes,
  // both at their maximum lengths.
  const std::string worst_code(kXmlPairCodeMaxBytes, '\'');
  const std::string worst_secret(kXmlPasscodeSecretMaxBytes, '"');
  v.pair_code = worst_code;
  v.passcode_secret = worst_secret;
  const std::string passcode = build_xml_request(XML_REQ_PASSCODE, true, v);
  EXPECT_LE(passcode.size(), kXmlRequestMaxBytes);
  EXPECT_EQ(xmllint_status(passcode), 0);

  const std::string long_text(700, 'x');
  // Texts of 700 bytes are each cut to kXmlSignInTextMaxBytes, and the whole response still fits
  // kXmlResponseMaxBytes.
  const std::string doc = build_xml_response(XML_RSP_SIGNIN_HELP, {long_text, long_text, long_text});
  EXPECT_LE(doc.size(), kXmlResponseMaxBytes);
  const std::string cut(kXmlSignInTextMaxBytes, 'x');
  EXPECT_EQ(doc, response_doc("<SignInHelp>\n <AccountName sipuri=\"" + cut + "\" />\n<LoginCred username=\"" + cut +
                              "\" password=\"" + cut + "\" />\n</SignInHelp>\n"));
}

}  // namespace
