/*
 * Collects the text that the UC client writes into a display field and passes it on to the phone.
 * A field select report carrying the select flag records the field, looks up its request kind,
 * clears the buffer and marks a text as pending. While it is pending, text reports append
 * little-endian UTF-16 units. The last packet converts the collected units to UTF-8, capped at
 * kXmlTextMaxBytes, and logs it. In playback mode it also sends the text through the phone link
 * under the field's kind, then ends the pending state. The two free handlers route the reports to
 * the device's single DisplayText.
 */
#include "softdev/hid/display_text.h"

#include <algorithm>
#include <array>

#include "common/byte_order.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/xml_escape.h"
#include "common/xml_kinds.h"
#include "softdev/hid/hid_report_handlers.h"
#include "softdev/phone_link.h"
#include "softdev/soft_device.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

constexpr std::size_t kCodeUnitBytes = 2;
// Offsets within the field select and text reports.
constexpr std::size_t kFieldOffset = 1;
constexpr std::size_t kSelectFlagOffset = 2;
// Text reports have their packet flag in byte 1 and their units from byte 2 on, so the payload is
// the report length minus 2.
constexpr std::size_t kPacketFlagOffset = 1;
constexpr std::size_t kTextPayloadOffset = 2;

// The display fields the UC client selects, and the request that carries each one's text to the
// phone (0: the phone has no element for it).
struct DisplayField {
  uint8_t field;
  const char* log_text;  // nullptr: accepted without a log line
  int kind;
};
// A field with kind 0 is still collected and logged but never sent; an entry with a null log_text
// is selected without a log line.
constexpr DisplayField kDisplayFields[] = {
    {1, "Local User Name: ", XML_REQ_LOCAL_USER_NAME},
    {2, nullptr, 0},
    {3, nullptr, 0},
    {4, nullptr, 0},
    {5, "Call status: ", XML_REQ_CALL_STATUS},
    {6, "Other Party Name: ", XML_REQ_OTHER_PARTY_NAME},
    {7, nullptr, 0},
    {8, nullptr, 0},
    {9, "Duration: ", 0},
    {10, "Number: ", 0},
    {11, "Other Party Number: ", XML_REQ_OTHER_PARTY_NUMBER},
    {12, "Conversation ID: ", 0},
};

// UTF-8 and UTF-16 boundaries.
constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateEnd = 0xE000;
constexpr uint32_t kSurrogateBase = 0x10000;
constexpr unsigned kSurrogateShift = 10;
constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr uint32_t kOneByteEnd = 0x80;
constexpr uint32_t kTwoByteEnd = 0x800;
constexpr uint32_t kThreeByteEnd = 0x10000;
constexpr unsigned kContinuationBits = 6;
constexpr uint32_t kContinuationMask = 0x3F;
constexpr uint32_t kContinuationTag = 0x80;
constexpr uint32_t kTwoByteLead = 0xC0;
constexpr uint32_t kThreeByteLead = 0xE0;
constexpr uint32_t kFourByteLead = 0xF0;

// Linear search; nullptr for a field number the table lacks.
const DisplayField* find_field(uint8_t field) {
  for (const DisplayField& f : kDisplayFields)
    if (f.field == field) return &f;
  return nullptr;
}

// Standard UTF-8 encoding by range, e.g. U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80
// | 0xE9 & 0x3F).
void append_utf8(std::string& out, uint32_t cp) {
  auto byte = [&out](uint32_t b) { out.push_back(static_cast<char>(b)); };
  auto cont = [&](unsigned shift) { byte(kContinuationTag | ((cp >> shift) & kContinuationMask)); };
  if (cp < kOneByteEnd) {
    byte(cp);
  } else if (cp < kTwoByteEnd) {
    byte(kTwoByteLead | (cp >> kContinuationBits));
    cont(0);
  } else if (cp < kThreeByteEnd) {
    byte(kThreeByteLead | (cp >> (2 * kContinuationBits)));
    cont(kContinuationBits);
    cont(0);
  } else {
    byte(kFourByteLead | (cp >> (3 * kContinuationBits)));
    cont(2 * kContinuationBits);
    cont(kContinuationBits);
    cont(0);
  }
}

}  // namespace

std::string utf16_to_utf8(std::span<const uint16_t> units, std::size_t max_bytes) {
  std::string out;
  std::string ch;
  // Ends at the span's end or at the first zero unit, whichever comes first.
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    uint32_t cp = units[i];
    // A high surrogate followed by a low one combines into one code point, e.g. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone low surrogate, or a high one without its
    // partner, becomes U+FFFD, and the next unit is then decoded on its own.
    if (cp >= kHighSurrogateFirst && cp < kSurrogateEnd) {
      const bool paired = cp < kLowSurrogateFirst && i + 1 < units.size() && units[i + 1] >= kLowSurrogateFirst &&
                          units[i + 1] < kSurrogateEnd;
      if (paired) {
        cp = kSurrogateBase + ((cp - kHighSurrogateFirst) << kSurrogateShift) + (units[i + 1] - kLowSurrogateFirst);
        ++i;
      } else {
        cp = kReplacementChar;
      }
    }
    ch.clear();
    append_utf8(ch, cp);
    // Whole characters only: the loop stops at the first one that does not fit, even if a shorter
    // one after it would.
    if (out.size() + ch.size() > max_bytes) break;
    out += ch;
  }
  return out;
}

void DisplayText::append_units(const HidOutReport& report) {
  // A report of 2 bytes or fewer carries no units.
  const std::size_t payload = report.length > kTextPayloadOffset ? report.length - kTextPayloadOffset : 0;
  // Stops at kDisplayTextUnits - 1 units, so later units are dropped; a trailing odd byte is
  // ignored.
  for (std::size_t i = 0; i + kCodeUnitBytes <= payload && display_text_units < kDisplayTextUnits - 1;
       i += kCodeUnitBytes) {
    const std::size_t at = kTextPayloadOffset + i;
    display_text_utf16[display_text_units++] = get_le16(report.bytes.data() + at);
  }
}

void DisplayText::finish_text(PhoneLink& phone, bool playback) {
  const std::string text =
      utf16_to_utf8(std::span<const uint16_t>(display_text_utf16.data(), display_text_units), kXmlTextMaxBytes);
  log_msg(ZELTO_DBG_WRN, "%s\n", text.c_str());
  if (playback) {
    if (display_field_kind != 0) {
      log_msg(ZELTO_DBG_WRN, "Sending the Char. Attr. Report\n\n");
      phone.prepare_and_send_request(display_field_kind, text.c_str());
    } else {
      log_msg(ZELTO_DBG_WRN, "Display text of field %d not sent: the phone has no element for it\n", display_field);
    }
  }
  // Until the next field select, further text reports are ignored.
  display_text_pending = false;
}

void DisplayText::select_field(const HidOutReport& report) {
  // A report without the select flag changes nothing, so an earlier pending text keeps collecting.
  if ((report.bytes[kSelectFlagOffset] & kFieldSelectFlag) == 0) return;
  const uint8_t field = report.bytes[kFieldOffset];
  const DisplayField* f = find_field(field);
  // An unknown field is still selected; its kind becomes 0, so its text is logged but not sent.
  if (f == nullptr) log_err(kHidLogFunction, __LINE__, "unknown hid out report for report id 20(0x14)\n");
  else if (f->log_text != nullptr) log_msg(ZELTO_DBG_WRN, "%s\n", f->log_text);
  display_field = field;
  display_field_kind = f != nullptr ? f->kind : 0;
  display_text_pending = true;
  display_text_utf16.fill(0);
  display_text_units = 0;
}

void DisplayText::take_text(const HidOutReport& report, PhoneLink& phone, bool playback) {
  if (!display_text_pending) return;
  // Any other packet flag is ignored, and the text stays pending.
  switch (report.bytes[kPacketFlagOffset]) {
    case kTextPacketMore:
      log_msg(ZELTO_DBG_PACKET, "preparing details pkt %d\n", static_cast<int>(display_text_units));
      append_units(report);
      break;
    case kTextPacketLast:
      log_msg(ZELTO_DBG_PACKET, "Last pkt of callee details %d\n", static_cast<int>(display_text_units));
      append_units(report);
      finish_text(phone, playback);
      break;
    default:
      break;
  }
}

void handle_field_select_report(const DeviceSession& s, const HidOutReport& report) {
  s.device.display_text.select_field(report);
}

void handle_text_report(const DeviceSession& s, const HidOutReport& report) {
  // Playback mode is any nonzero PLAYBACK_MODE_EN.
  s.device.display_text.take_text(report, s.phone, s.run.settings.PLAYBACK_MODE_EN != 0);
}

}  // namespace zelto::softdev
