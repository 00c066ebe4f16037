/*
 * Tests how the HID output reports that drive the phone's display become XML documents sent to the
 * phone, using the fixture's set_report, sent_bodies and sent_documents. A field select report
 * picks the field the next text belongs to. Text packets then carry UTF-16 code units, and the
 * document is sent only once the packet flagged last arrives, converted to UTF-8, XML-escaped and
 * cut to length. Display control and icon control reports map bit fields to call state and mute
 * documents. Every table sets PLAYBACK_MODE_EN, and with it at 0 nothing is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "softdev/soft_device.h"
#include "tests/unit/softdev/hid_requests_fixture.h"

using namespace zelto::softdev;

namespace {

using namespace hid_requests_testing;

// Text report packets carrying `units` (UTF-16), 8 units a packet, the last flagged.
std::vector<Bytes> text_packets(const std::u16string& units) {
  std::vector<Bytes> out;
  constexpr std::size_t kUnitsPerPacket = 8;
  // For example, 24 units give packets at i = 0, 8 and 16, and only the third has i + 8 >= 24, so
  // only it is flagged last. An empty string gives no packets at all.
  for (std::size_t i = 0; i < units.size(); i += kUnitsPerPacket) {
    const bool last = i + kUnitsPerPacket >= units.size();
    Bytes b{HID_RPT_TEXT, last ? kTextPacketLast : kTextPacketMore};
    for (std::size_t k = i; k < std::min(units.size(), i + kUnitsPerPacket); ++k) {
      // Each code unit goes low byte first.
      b.push_back(static_cast<uint8_t>(units[k]));
      b.push_back(static_cast<uint8_t>(units[k] >> 8));
    }
    // A packet is the report id, the flag and 16 bytes of units, so a short last packet is
    // zero-padded; "Ann" fills 6 bytes and leaves 10 zeros.
    b.resize(18);
    out.push_back(b);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Display texts

struct TextCase {
  const char* name;
  // This value is written to PLAYBACK_MODE_EN, and 0 is the re-route mode in which texts are only
  // logged.
  uint32_t playback;
  std::vector<uint8_t> fields;  // field selects in order, each with the select flag
  std::u16string text;
  std::vector<std::string> bodies;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextTable : public HidRequestsTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextTable, SendsTheCollectedTextUnderTheSelectedField) {
  const TextCase& c = GetParam();
  settings_->PLAYBACK_MODE_EN = c.playback;
  // Every flagged field select is acknowledged with 1, whatever the field.
  for (uint8_t field : c.fields) EXPECT_EQ(set_report({HID_RPT_FIELD_SELECT, field, kFieldSelectFlag}), 1);
  for (const Bytes& packet : text_packets(c.text)) {
    // Nothing may be sent before the packet flagged last has arrived.
    EXPECT_TRUE(sent_documents().empty());
    EXPECT_EQ(set_report(packet), 1);
  }
  EXPECT_EQ(sent_bodies(), c.bodies);
}

// 24 characters over two full packets and a last one of 8 code units, with two- and three-byte
// characters in UTF-8 and one that the phone's XML must see escaped.
const std::u16string kCaller = u"Ren\u00e9 M\u00fcller & Co \u20ac50 ok!";
// The literal is split after the euro sign's bytes because a hex escape takes every following hex
// digit, so "\xac50" would be read as one escape.
const std::string kCallerUtf8 =
    "Ren\xc3\xa9 M\xc3\xbcller &amp; Co \xe2\x82\xac"
    "50 ok!";

const TextCase kTextCases[] = {
    {"OtherPartyName", 1, {6}, kCaller, {"<OtherPartyName>" + kCallerUtf8 + "</OtherPartyName>\n"}},
    {"LocalUserName", 1, {1}, u"Ann", {"<LocalUserName>Ann</LocalUserName>\n"}},
    // A surrogate pair is one four-byte character; a lone surrogate becomes U+FFFD.
    {"SurrogatePair",
     1,
     {6},
     u"a\U0001F600b",
     {"<OtherPartyName>a\xf0\x9f\x98\x80"
      "b</OtherPartyName>\n"}},
    {"LoneSurrogate",
     1,
     {6},
     u"a\xD83D"
     u"b",
     {"<OtherPartyName>a\xef\xbf\xbd"
      "b</OtherPartyName>\n"}},
    {"CallStatus", 1, {5}, u"Ringing", {"<CallStatus>Ringing</CallStatus>\n"}},
    {"OtherPartyNumber", 1, {11}, u"+15550100", {"<OtherPartyNumber>+15550100</OtherPartyNumber>\n"}},
    {"ReRouteModeOnlyLogs", 0, {6}, kCaller, {}},
    // A field without an element of its own is never sent under the previous field's kind.
    {"DurationAfterNameIsNotSent", 1, {6, 9}, u"00:42", {}},
    {"UnknownFieldAfterNameIsNotSent", 1, {6, 13}, u"x", {}},
    {"SilentFieldIsNotSent", 1, {1, 3}, u"y", {}},
    {"NoFieldSelectNothingCollected", 1, {}, u"lost", {}},
    // The text is kept to 255 code units.
    {"OverLongTextIsCut",
     1,
     {6},
     std::u16string(300, u'z'),
     {"<OtherPartyName>" + std::string(255, 'z') + "</OtherPartyName>\n"}},
    // 255 three-byte characters are 765 bytes: cut after 170 whole characters (510 bytes).
    {"OverLongUtf8IsCutOnACharacter",
     1,
     {6},
     std::u16string(255, u'\u20ac'),
     {"<OtherPartyName>" + repeated("\xe2\x82\xac", 170) + "</OtherPartyName>\n"}},
};
INSTANTIATE_TEST_SUITE_P(Hid, TextTable, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A field select whose third byte lacks the flag selects nothing, so the text that follows is
// neither sent nor logged.
TEST_F(HidRequestsTest, FieldSelectWithoutTheFlagStartsNoText) {
  set_report({HID_RPT_FIELD_SELECT, 6, 0x00});
  for (const Bytes& packet : text_packets(u"abc")) set_report(packet);
  EXPECT_TRUE(sent_documents().empty());
  EXPECT_EQ(log_.count("Other Party Name: "), 0);
}

TEST_F(HidRequestsTest, UnknownFieldIsLoggedAsAnError) {
  // Field 0 is not a known field, and it draws one error line.
  set_report({HID_RPT_FIELD_SELECT, 0, kFieldSelectFlag});
  EXPECT_EQ(log_.count("unknown hid out report for report id 20(0x14)"), 1);
}

// ---------------------------------------------------------------------------------------------
// Call state and mute icon

struct CallStateCase {
  // This is the display control byte; bits 3 to 6 select the call state.
  uint8_t byte1;
  uint32_t playback;
  std::vector<std::string> bodies;
};

class CallStateTable : public HidRequestsTest, public ::testing::WithParamInterface<CallStateCase> {};

TEST_P(CallStateTable, FollowsTheDisplayControlValue) {
  const CallStateCase& c = GetParam();
  settings_->PLAYBACK_MODE_EN = c.playback;
  EXPECT_EQ(set_report({HID_RPT_DISPLAY_CONTROL, c.byte1}), 1);
  EXPECT_EQ(sent_bodies(), c.bodies);
}

// Builds one expected body, an empty element: body("LCMute") gives "<LCMute></LCMute>\n".
std::vector<std::string> body(const char* element) { return {std::string("<") + element + "></" + element + ">\n"}; }
// Read as a number, bits 3-6 from 3 to 7 map to outgoing, incoming, in call, hold and end, while 0
// to 2 and 8 up send nothing. For example, 0x9F & 0x78 = 0x18, which is 3, so outgoing; 0x58 &
// 0x78 gives 11, so nothing.
const CallStateCase kCallStateCases[] = {
    {0x00, 1, {}},
    {0x08, 1, {}},
    {0x10, 1, {}},
    {0x18, 1, body("LCOutgoingCall")},
    {0x20, 1, body("LCIncomingCall")},
    {0x28, 1, body("LCInCall")},
    {0x30, 1, body("LCHoldCall")},
    {0x38, 1, body("LCEndCall")},
    // Only bits 3-6 count.
    {0x9F, 1, body("LCOutgoingCall")},
    {0x87, 1, {}},
    {0x40, 1, {}},
    {0x58, 1, {}},
    {0x78, 1, {}},
    {0x28, 0, {}},
    {0x38, 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Hid, CallStateTable, ::testing::ValuesIn(kCallStateCases));

struct MuteCase {
  // In this byte, bits 4-5 set to 01 mean mute and 11 mean unmute, while 00 and 10 send nothing.
  uint8_t byte2;
  int speaker_active;
  uint32_t playback;
  std::vector<std::string> bodies;
};

class MuteTable : public HidRequestsTest, public ::testing::WithParamInterface<MuteCase> {};

TEST_P(MuteTable, FollowsTheMuteIconWhileTheSpeakerStreams) {
  const MuteCase& c = GetParam();
  settings_->PLAYBACK_MODE_EN = c.playback;
  plug_.state.spk_active.store(c.speaker_active);
  EXPECT_EQ(set_report({HID_RPT_ICON_CONTROL, 0x03, c.byte2}), 1);
  EXPECT_EQ(sent_bodies(), c.bodies);
}

// For example, 0xDF & 0x30 = 0x10, so mute. A document is sent only with the speaker stream active
// and playback mode on.
const MuteCase kMuteCases[] = {
    {0x10, 1, 1, body("LCMute")},
    {0x30, 1, 1, body("LCUnmute")},
    {0xDF, 1, 1, body("LCMute")},  // other bits ignored
    {0x00, 1, 1, {}},
    {0x20, 1, 1, {}},
    {0x10, 0, 1, {}},
    {0x30, 0, 1, {}},  // speaker stream idle
    {0x10, 1, 0, {}},
    {0x30, 1, 0, {}},  // re-route mode
};
INSTANTIATE_TEST_SUITE_P(Hid, MuteTable, ::testing::ValuesIn(kMuteCases));

}  // namespace
