/*
 * Builds the HID output reports the UC client sends and decodes the input reports the phone
 * returns. Outgoing traffic covers display control, field select, text packed as UTF-16LE, the
 * mute icon, the LED, and vendor messages split into only, first, middle and last chunks. Incoming
 * traffic covers the telephony report, decoded into hook direction, key flags and keypad index,
 * and vendor chunks, which VendorReassembler joins back into messages while keeping state across
 * feed() calls. Name tables map call states and display fields to and from text, and vendor
 * messages to names for the event log.
 */
#include "uc_reports.h"

#include <algorithm>
#include <array>

namespace vbus {

namespace {

constexpr int kBitsPerByte = 8;
// Vendor message framing: byte 1 holds the chunk position (bits 7-6) and the code (bits 3-0).
constexpr uint8_t kPositionMask = 0xC0;
// Position values: only sets both bits, first 0x40, middle neither, last 0x80.
constexpr uint8_t kPositionOnly = 0xC0;
constexpr uint8_t kPositionFirst = 0x40;
constexpr uint8_t kPositionMiddle = 0x00;
constexpr uint8_t kPositionLast = 0x80;
constexpr uint8_t kCodeMask = 0x0F;
constexpr std::size_t kHeadPayload = 29;  // only and first chunks, from byte 4
constexpr std::size_t kTailPayload = 31;  // middle and last chunks, from byte 2
constexpr std::size_t kHeadPayloadAt = 4;
constexpr std::size_t kTailPayloadAt = 2;
// Only and first chunks carry the total payload length as 16-bit little-endian in bytes 2 and 3.
constexpr std::size_t kLengthAt = 2;
// The call state's value is masked with this before it goes into the display control report.
constexpr uint8_t kCallStateMask = 0x78;
constexpr uint8_t kSelectFlag = 0x80;
constexpr uint8_t kLastPacketFlag = 0x80;
constexpr std::size_t kUnitsPerTextPacket = 8;
constexpr uint8_t kMuteOn = 0x10;
constexpr uint8_t kMuteOff = 0x30;
constexpr uint8_t kLedOffHook = 0x01;
// Telephony input report, byte 1 and byte 2.
constexpr uint8_t kHookMask = 0x03;
constexpr uint8_t kHookOff = 0x01;  // +1
constexpr uint8_t kHookOn = 0x03;   // -1 in two bits
constexpr uint8_t kFlashBit = 0x04;
constexpr uint8_t kRedialBit = 0x08;
constexpr uint8_t kMuteBit = 0x10;
constexpr uint8_t kButton1Bit = 0x20;
constexpr uint8_t kVendorKeyBit = 0x40;
constexpr uint8_t kKeypadMask = 0x0F;
// Phone Key usages 0xB0-0xBC, in the key pad array's order 1-13.
constexpr std::array<const char*, 13> kKeypadNames = {"0", "1", "2", "3",    "4",     "5", "6",
                                                      "7", "8", "9", "star", "pound", "A"};
// The sign-in failed message's payload; an all-zero payload is the sign-in request.
constexpr std::string_view kSigninFailedPayload("\x05\x40\x00\x80", 4);

struct Named {
  const char* name;
  CallState state;
};
// Used in both directions; lookups are linear, and a value or name that is not listed gives
// "unknown" or nullopt.
constexpr Named kCallStates[] = {
    {"no_change", CallState::kNoChange},
    {"home_screen", CallState::kHomeScreen},
    {"ready_to_call", CallState::kReadyToCall},
    {"outgoing", CallState::kOutgoing},
    {"incoming", CallState::kIncoming},
    {"in_call", CallState::kInCall},
    {"hold", CallState::kHold},
    {"end", CallState::kEnd},
};
struct NamedField {
  const char* name;
  DisplayField field;
};
constexpr NamedField kFields[] = {
    {"local_user_name", DisplayField::kLocalUserName},
    {"call_status", DisplayField::kCallStatus},
    {"other_party_name", DisplayField::kOtherPartyName},
    {"duration", DisplayField::kDuration},
    {"number", DisplayField::kNumber},
    {"other_party_number", DisplayField::kOtherPartyNumber},
    {"conversation_id", DisplayField::kConversationId},
};

// Starts from a zero-filled report of fixed size, so every byte not written later stays zero. Only
// the code's low four bits are kept.
ReportBytes vendor_report(uint8_t position, uint8_t code) {
  ReportBytes r(kVendorReportSize, 0);
  r[0] = kReportVendorOut;
  r[1] = static_cast<uint8_t>(position | (code & kCodeMask));
  return r;
}

// Only the low 16 bits of length are stored.
void put_length(ReportBytes& r, std::size_t length) {
  r[kLengthAt] = static_cast<uint8_t>(length);
  r[kLengthAt + 1] = static_cast<uint8_t>(length >> kBitsPerByte);
}

// UTF-8 lead bytes and continuation bytes (RFC 3629).
constexpr uint8_t kLead4 = 0xF0;
constexpr uint8_t kLead3 = 0xE0;
constexpr uint8_t kLead2 = 0xC0;
constexpr uint8_t kContinuationMask = 0xC0;
constexpr uint8_t kContinuation = 0x80;
constexpr uint32_t kSixBits = 0x3F;
constexpr int kContinuationBits = 6;

// Code points of a UTF-8 text; a byte that starts no complete sequence stands for itself.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    // The lead byte gives the number of continuation bytes. If any of them is missing or is not of
    // the form 10xxxxxx, extra drops to 0 and the lead byte becomes a code point on its own.
    std::size_t extra = c >= kLead4 ? 3 : c >= kLead3 ? 2 : c >= kLead2 ? 1 : 0;
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & kContinuationMask) != kContinuation) extra = 0;
    }
    // 0x3F >> extra keeps 5, 4 or 3 lead bits for 2-, 3- and 4-byte sequences. Example: C3 A9
    // gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = extra == 0 ? c : c & (kSixBits >> extra);
    for (std::size_t k = 1; k <= extra; ++k)
      cp = (cp << kContinuationBits) | (static_cast<uint8_t>(s[i + k]) & kSixBits);
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

}  // namespace

// Linear search; a value not in the table gives "unknown".
const char* call_state_name(CallState s) {
  for (const auto& n : kCallStates)
    if (n.state == s) return n.name;
  return "unknown";
}

std::optional<CallState> call_state_by_name(std::string_view name) {
  for (const auto& n : kCallStates)
    if (name == n.name) return n.state;
  return std::nullopt;
}

std::optional<DisplayField> display_field_by_name(std::string_view name) {
  for (const auto& f : kFields)
    if (name == f.name) return f.field;
  return std::nullopt;
}

// A payload of up to 29 bytes fits in one only chunk, and an empty payload gives an only chunk of
// length 0. Longer payloads use a first chunk with 29 bytes and the total length, followed by
// 31-byte chunks. Example: 70 bytes become a first chunk of 29, a middle chunk of 31 and a last
// chunk of 10.
std::vector<ReportBytes> vendor_message_reports(uint8_t code, std::string_view payload) {
  std::vector<ReportBytes> out;
  if (payload.size() <= kHeadPayload) {
    ReportBytes r = vendor_report(kPositionOnly, code);
    put_length(r, payload.size());
    std::copy(payload.begin(), payload.end(), r.begin() + kHeadPayloadAt);
    out.push_back(std::move(r));
    return out;
  }
  ReportBytes first = vendor_report(kPositionFirst, code);
  put_length(first, payload.size());
  std::copy_n(payload.begin(), kHeadPayload, first.begin() + kHeadPayloadAt);
  out.push_back(std::move(first));
  payload.remove_prefix(kHeadPayload);
  while (!payload.empty()) {
    // A remainder of exactly 31 bytes goes in the last chunk, so no empty last chunk is ever sent.
    const bool last = payload.size() <= kTailPayload;
    ReportBytes r = vendor_report(last ? kPositionLast : kPositionMiddle, code);
    const std::size_t n = std::min(payload.size(), kTailPayload);
    std::copy_n(payload.begin(), n, r.begin() + kTailPayloadAt);
    payload.remove_prefix(n);
    out.push_back(std::move(r));
  }
  return out;
}

// The empty-payload only chunk of the heartbeat code.
ReportBytes heartbeat_report() { return vendor_message_reports(kVendorHeartbeat, {}).front(); }

ReportBytes display_control_report(CallState state) {
  return {kReportDisplayControl, static_cast<uint8_t>(static_cast<uint8_t>(state) & kCallStateMask)};
}

ReportBytes field_select_report(DisplayField field) {
  return {kReportFieldSelect, static_cast<uint8_t>(field), kSelectFlag};
}

// Code points below 0x10000 take one unit; higher ones become a surrogate pair. Example: 0x1F600
// minus 0x10000 is 0xF600, giving D800|0x3D = D83D and DC00|0x200 = DE00. Raw fallback bytes from
// code_points() are below 0x100 and take one unit each.
std::string utf16le_from_utf8(std::string_view utf8) {
  constexpr uint32_t kBmpEnd = 0x10000;
  constexpr uint32_t kHighSurrogate = 0xD800;
  constexpr uint32_t kLowSurrogate = 0xDC00;
  constexpr int kSurrogateBits = 10;
  constexpr uint32_t kSurrogateMask = 0x3FF;
  constexpr uint32_t kByteMask = 0xFF;
  std::string out;
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & kByteMask);
    out += static_cast<char>((u >> kBitsPerByte) & kByteMask);
  };
  for (uint32_t cp : code_points(utf8)) {
    if (cp < kBmpEnd) {
      unit(cp);
    } else {
      cp -= kBmpEnd;
      unit(kHighSurrogate | (cp >> kSurrogateBits));
      unit(kLowSurrogate | (cp & kSurrogateMask));
    }
  }
  return out;
}

// Each packet carries up to 8 UTF-16 units (16 bytes) from byte 2, and the last packet gets the
// flag in byte 1. Example: 20 ASCII characters are 40 bytes, sent as packets of 16, 16 and 8. An
// empty text still gives one flagged packet, because the loop body runs before the test.
std::vector<ReportBytes> text_reports(std::string_view utf8) {
  const std::string units = utf16le_from_utf8(utf8);
  const std::size_t packet_bytes = kUnitsPerTextPacket * 2;
  std::vector<ReportBytes> out;
  std::size_t at = 0;
  do {
    ReportBytes r(kTextReportSize, 0);
    r[0] = kReportText;
    const std::size_t n = std::min(packet_bytes, units.size() - at);
    std::copy_n(units.begin() + static_cast<std::ptrdiff_t>(at), n, r.begin() + 2);
    at += n;
    if (at == units.size()) r[1] = kLastPacketFlag;
    out.push_back(std::move(r));
  } while (at < units.size());
  return out;
}

ReportBytes mute_icon_report(bool muted) { return {kReportIconControl, 0, muted ? kMuteOn : kMuteOff}; }

ReportBytes led_report(bool off_hook) { return {kReportLed, off_hook ? kLedOffHook : uint8_t{0}}; }

std::optional<TelephonyInput> decode_telephony(const uint8_t* report, std::size_t length) {
  if (length < kTelephonyReportSize || report[0] != kReportTelephony) return std::nullopt;
  TelephonyInput in;
  const uint8_t b1 = report[1];
  const uint8_t hook = b1 & kHookMask;
  // The two hook bits: 01 means off-hook (+1), 11 means on-hook (-1), and 00 or 10 means no
  // change.
  in.hook = hook == kHookOff ? 1 : hook == kHookOn ? -1 : 0;
  in.flash = (b1 & kFlashBit) != 0;
  in.redial = (b1 & kRedialBit) != 0;
  in.mute = (b1 & kMuteBit) != 0;
  in.button1 = (b1 & kButton1Bit) != 0;
  in.vendor_key = (b1 & kVendorKeyBit) != 0;
  // Only the low four bits of byte 2 form the keypad index; 0 means no key.
  in.keypad = report[2] & kKeypadMask;
  return in;
}

std::vector<std::string> key_names(const TelephonyInput& in) {
  std::vector<std::string> out;
  if (in.hook > 0) out.emplace_back("off_hook");
  if (in.hook < 0) out.emplace_back("on_hook");
  if (in.flash) out.emplace_back("flash");
  if (in.redial) out.emplace_back("redial");
  if (in.mute) out.emplace_back("mute");
  if (in.button1) out.emplace_back("button1");
  if (in.vendor_key) out.emplace_back("vendor_key");
  // Index values 1 to 13 map to kKeypadNames[value - 1]; 0 and 14 or 15 add no key name.
  if (in.keypad >= 1 && in.keypad <= kKeypadNames.size())
    out.emplace_back(std::string("key_") + kKeypadNames[in.keypad - 1]);
  return out;
}

// Walks through the chunk positions. An only chunk returns its message at once. A first chunk
// starts collecting and records the code and total length. Middle chunks append bytes. The last
// chunk must complete the announced length, and then returns the message. error is cleared on
// every call, so it reports only this chunk.
std::optional<VendorMessage> VendorReassembler::feed(const uint8_t* report, std::size_t length, std::string& error) {
  error.clear();
  if (length < kVendorReportSize || report[0] != kReportVendorIn) {
    error = "a vendor input report of " + std::to_string(length) + " bytes";
    return std::nullopt;
  }
  const uint8_t position = report[1] & kPositionMask;
  const uint8_t code = report[1] & kCodeMask;
  const auto length_field = [report] {
    return static_cast<std::size_t>(report[kLengthAt] | (report[kLengthAt + 1] << kBitsPerByte));
  };
  const auto bytes = [report](std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(report) + at, n);
  };
  if (position == kPositionOnly || position == kPositionFirst) {
    // The partial message is dropped, but the new chunk is still accepted, so this call can return
    // a message and an error together.
    if (collecting_) error = "a new message began before the last chunk of the one before";
    const std::size_t total = length_field();
    if (position == kPositionOnly) {
      collecting_ = false;
      // An only chunk has room for 29 bytes, so a larger announced length is rejected.
      if (total > kHeadPayload) {
        error = "an only chunk announces " + std::to_string(total) + " bytes";
        return std::nullopt;
      }
      return VendorMessage{code, bytes(kHeadPayloadAt, total)};
    }
    collecting_ = true;
    code_ = code;
    length_ = total;
    // At most the announced total is kept, so a short message does not pick up the zero padding.
    collected_ = bytes(kHeadPayloadAt, std::min(total, kHeadPayload));
    return std::nullopt;
  }
  // A chunk with a different code, or one with no first chunk before it, cancels any message being
  // collected.
  if (!collecting_ || code != code_) {
    error = collecting_ ? "a chunk of message code " + std::to_string(code) + " inside a message of code " +
                              std::to_string(code_)
                        : "a middle or last chunk without a first chunk";
    collecting_ = false;
    return std::nullopt;
  }
  // missing is the number of bytes still expected; a middle chunk never adds beyond the announced
  // length. Example: length 70, first chunk 29, middle chunk 31, leaves 10 for the last chunk.
  const std::size_t missing = length_ - std::min(length_, collected_.size());
  if (position == kPositionMiddle) {
    collected_ += bytes(kTailPayloadAt, std::min(missing, kTailPayload));
    return std::nullopt;
  }
  collecting_ = false;
  if (missing > kTailPayload) {
    error = "the last chunk came with " + std::to_string(missing) + " bytes still missing";
    return std::nullopt;
  }
  collected_ += bytes(kTailPayloadAt, missing);
  return VendorMessage{code_, collected_};
}

// The gruu and signout codes share one value and are told apart by an empty payload. For the
// signin code the fixed failure payload is checked first; after that an all-zero payload,
// including an empty one (all_of is true on empty), is the request.
const char* vendor_message_name(const VendorMessage& m) {
  switch (m.code) {
    case kVendorHeartbeat:
      return "heartbeat_answer";
    case kVendorGruuOrSignout:
      return m.payload.empty() ? "signout_request" : "gruu";
    case kVendorSignin:
      if (m.payload == kSigninFailedPayload) return "signin_failed";
      return std::all_of(m.payload.begin(), m.payload.end(), [](char c) { return c == 0; }) ? "signin_request"
                                                                                            : "signin";
    case kVendorDismissSignin:
      return "dismiss_signin";
    case kVendorSigninLimited:
      return "signin_limited";
    default:
      return "unknown";
  }
}

// Two lowercase digits per byte with no separators; a length of 0 gives an empty string.
std::string hex(const uint8_t* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace vbus
